// Registers the style plug-in linked into the program, so Qt's style factory
// finds "Vemvox" without the installed plug-in.
#include <QtPlugin>

Q_IMPORT_PLUGIN(QVemvoxStylePlugin)
