// vemvox-sounds OUTDIR CPPFILE
// Writes the program's sounds to OUTDIR/<id>.wav and a C++ source CPPFILE that
// embeds them (vx::sound::builtinSounds). Every sound is synthesised here from
// tones and chords: soft sine partials with a short attack and a gentle decay.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Equal-tempered pitch of a MIDI note number.
double pitch(int note)
{
    return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}

struct Note
{
    double start;          // seconds
    double length;         // seconds
    std::vector<int> keys; // MIDI notes sounding together
    double level = 0.5;
    double pan = 0.0;      // -1 left ... 1 right (stereo only)
};

struct Sound
{
    int id;
    bool adpcm;
    int channels;
    int rate;
    double seconds;
    std::vector<Note> notes;
};

// C major around middle C: 60 C4, 62 D4, 64 E4, 65 F4, 67 G4, 69 A4, 71 B4, 72 C5 ...
std::vector<Sound> catalogue()
{
    auto two = [](int a, int b, double len) {
        return std::vector<Note>{{0.0, len * 0.45, {a}, 0.45}, {len * 0.4, len * 0.6, {b}, 0.45}};
    };
    auto one = [](int a, double len, double level = 0.45) { return std::vector<Note>{{0.0, len, {a}, level}}; };
    std::vector<Sound> s;
    // Short chimes for the window's events.
    s.push_back({207, false, 1, 11025, 0.28, two(72, 79, 0.28)});
    s.push_back({208, false, 1, 11025, 0.31, two(79, 72, 0.31)});
    s.push_back({209, false, 1, 11025, 0.32, two(76, 81, 0.32)});
    s.push_back({210, false, 1, 11025, 0.32, two(81, 76, 0.32)});
    s.push_back({211, false, 1, 11025, 0.31, two(74, 79, 0.31)});
    s.push_back({212, false, 1, 11025, 0.32, two(77, 84, 0.32)});
    s.push_back({213, false, 1, 11025, 0.32, two(84, 77, 0.32)});
    s.push_back({214, false, 1, 11025, 0.32, two(72, 76, 0.32)});
    s.push_back({215, false, 1, 11025, 0.33, two(67, 72, 0.33)});
    s.push_back({216, false, 1, 11025, 0.20, one(84, 0.20)});
    s.push_back({217, false, 1, 11025, 0.20, one(79, 0.20)});
    s.push_back({219, false, 1, 11025, 0.40,
                 {{0.0, 0.16, {72}, 0.4}, {0.12, 0.16, {76}, 0.4}, {0.24, 0.16, {79}, 0.4}}});
    s.push_back({220, true, 1, 22050, 0.73,
                 {{0.0, 0.3, {60}, 0.4}, {0.15, 0.3, {64}, 0.4}, {0.3, 0.43, {67, 72}, 0.35}}});
    s.push_back({221, true, 1, 22050, 2.16,
                 {{0.0, 0.7, {60, 64, 67}, 0.3}, {0.7, 0.7, {65, 69, 72}, 0.3}, {1.4, 0.76, {67, 71, 74}, 0.3}}});
    s.push_back({222, false, 1, 11025, 0.25, one(88, 0.25, 0.3)});
    s.push_back({223, true, 1, 22050, 0.23, one(81, 0.23)});
    s.push_back({224, true, 1, 22050, 1.06, {{0.0, 0.5, {64, 67, 72}, 0.3}, {0.5, 0.56, {65, 69, 72}, 0.3}}});
    // Ring-back: two soft chords, a pause, again.
    s.push_back({225, true, 1, 22050, 4.36,
                 {{0.0, 0.9, {69, 73}, 0.3}, {0.9, 0.9, {71, 74}, 0.3}, {2.4, 0.9, {69, 73}, 0.3},
                  {3.3, 1.0, {71, 74}, 0.3}}});
    // The ring tone: a bright arpeggio twice, then rest.
    {
        std::vector<Note> ring;
        const int keys[] = {72, 76, 79, 84, 79, 76};
        for (int round = 0; round < 2; ++round)
            for (int i = 0; i < 6; ++i)
                ring.push_back({round * 1.4 + i * 0.18, 0.3, {keys[i]}, 0.4});
        ring.push_back({2.8, 1.1, {72, 76, 79}, 0.3});
        s.push_back({226, true, 1, 22050, 3.99, ring});
    }
    s.push_back({227, true, 1, 22050, 0.55, {{0.0, 0.25, {76}, 0.4}, {0.2, 0.35, {72, 79}, 0.35}}});
    s.push_back({248, true, 1, 22050, 0.37, two(79, 84, 0.37)});
    // Two longer stereo pads, moving from one side to the other.
    s.push_back({259, true, 2, 44100, 3.00,
                 {{0.0, 1.5, {60, 67}, 0.3, -0.6}, {0.75, 1.5, {64, 71}, 0.3, 0.0}, {1.5, 1.5, {67, 72}, 0.3, 0.6}}});
    s.push_back({264, true, 2, 44100, 3.00,
                 {{0.0, 1.5, {62, 69}, 0.3, 0.6}, {0.75, 1.5, {65, 72}, 0.3, 0.0}, {1.5, 1.5, {69, 74}, 0.3, -0.6}}});
    return s;
}

// Microsoft ADPCM codes whole blocks (libsndfile: 512 bytes per channel at
// 22050 Hz and below, 1024 above); a sound of whole blocks has no padding.
long frameCount(const Sound& sound)
{
    const long wanted = std::lround(sound.seconds * sound.rate);
    if (!sound.adpcm)
        return wanted;
    const long blockAlign = (sound.rate > 22050 ? 1024 : 512) * sound.channels;
    const long perBlock = (blockAlign - 7 * sound.channels) * 8 / (4 * sound.channels) + 2;
    return std::max(1L, std::lround(double(wanted) / double(perBlock))) * perBlock;
}

std::vector<short> render(const Sound& sound)
{
    const long frames = frameCount(sound);
    std::vector<double> mix(static_cast<size_t>(frames * sound.channels), 0.0);
    for (const Note& note : sound.notes)
    {
        const long first = std::lround(note.start * sound.rate);
        const long count = std::lround(note.length * sound.rate);
        const double perKey = note.level / static_cast<double>(note.keys.size());
        for (long i = 0; i < count && first + i < frames; ++i)
        {
            const double t = static_cast<double>(i) / sound.rate;
            // 8 ms attack, exponential decay, 15 ms release at the end.
            const double attack = std::min(1.0, t / 0.008);
            const double release = std::min(1.0, (note.length - t) / 0.015);
            const double envelope = attack * std::max(0.0, release) * std::exp(-3.0 * t / note.length);
            double value = 0.0;
            for (int key : note.keys)
            {
                const double f = pitch(key);
                if (f * 3 < sound.rate / 2.0)
                    value += 0.08 * std::sin(2 * kPi * 3 * f * t);
                if (f * 2 < sound.rate / 2.0)
                    value += 0.22 * std::sin(2 * kPi * 2 * f * t);
                value += std::sin(2 * kPi * f * t);
            }
            value *= perKey * envelope / 1.3;
            for (int c = 0; c < sound.channels; ++c)
            {
                double gain = 1.0;
                if (sound.channels == 2)
                    gain = c == 0 ? std::sqrt((1 - note.pan) / 2) * 1.41 : std::sqrt((1 + note.pan) / 2) * 1.41;
                mix[static_cast<size_t>((first + i) * sound.channels + c)] += value * gain;
            }
        }
    }
    std::vector<short> out(mix.size());
    for (size_t i = 0; i < mix.size(); ++i)
        out[i] = static_cast<short>(std::lround(std::max(-1.0, std::min(1.0, mix[i])) * 30000));
    return out;
}

bool writeWave(const Sound& sound, const std::string& path)
{
    SF_INFO info{};
    info.samplerate = sound.rate;
    info.channels = sound.channels;
    info.format = SF_FORMAT_WAV | (sound.adpcm ? SF_FORMAT_MS_ADPCM : SF_FORMAT_PCM_16);
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
    {
        std::fprintf(stderr, "vemvox-sounds: %s: %s\n", path.c_str(), sf_strerror(nullptr));
        return false;
    }
    // A plain canonical file: no PEAK or other extra chunks.
    sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    const std::vector<short> samples = render(sound);
    const sf_count_t frames = static_cast<sf_count_t>(samples.size()) / sound.channels;
    const bool ok = sf_writef_short(file, samples.data(), frames) == frames;
    sf_close(file);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: vemvox-sounds OUTDIR CPPFILE\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::ofstream cpp(argv[2], std::ios::binary);
    cpp << "// Generated by tools/vemvox-sounds. Do not edit.\n"
           "#include \"velmar/Vemvox-QT/sound/SoundResources.h\"\n\nnamespace vx::sound {\nnamespace {\n";
    std::string table;
    for (const Sound& sound : catalogue())
    {
        const std::string path = dir + "/" + std::to_string(sound.id) + ".wav";
        if (!writeWave(sound, path))
            return 1;
        std::ifstream in(path, std::ios::binary);
        const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        cpp << "const unsigned char s" << sound.id << "[] = {";
        for (size_t i = 0; i < bytes.size(); ++i)
            cpp << (i % 24 == 0 ? "\n" : "") << static_cast<int>(bytes[i]) << ',';
        cpp << "};\n";
        table += "    {" + std::to_string(sound.id) + ", s" + std::to_string(sound.id) + ", sizeof s" +
                 std::to_string(sound.id) + "},\n";
    }
    cpp << "const BuiltinSound kSounds[] = {\n" << table << "};\n} // namespace\n\n"
        << "std::span<const BuiltinSound> builtinSounds()\n{\n    return kSounds;\n}\n\n} // namespace vx::sound\n";
    return cpp ? 0 : 1;
}
