// The program whose precompiled header the GUI test programs share
// (tests/CMakeLists.txt); it is built only for that header and never run.
int main()
{
    return 0;
}
