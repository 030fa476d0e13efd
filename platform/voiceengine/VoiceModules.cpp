/*
 * Finds voice modules by name, loads them as shared libraries and remembers each outcome. A
 * request first looks in a table; on a miss it walks the folders in order, opens the first
 * readable file, calls its entry function and stores the pointer or the error text. The default
 * folders serve until a list is set. One mutex guards both table and list, and setting a list also
 * drops the failed entries so that they are tried again.
 */
#include "platform/voiceengine/VoiceModules.h"

#include "base/Log.h"

#include <dlfcn.h>
#include <filesystem>
#include <unistd.h>

#include <map>
#include <mutex>

#define VX_SUBSYSTEM ::vx::Log::UA

namespace vx::voice {

namespace {

std::string withSlash(std::string path)
{
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

std::string programFolder()
{
    std::string path(4096, '\0');
    // readlink adds no terminating NUL, so its count alone gives the length the buffer is cut to.
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0)
        return {};
    path.resize(static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/') + 1);
}

// "a/b/../c/" to "a/c/": the folders are compared and shown.
std::string cleaned(const std::string& path)
{
    return withSlash(std::filesystem::path(path).lexically_normal().string());
}

struct Loaded
{
    // Null marks a failed attempt, whose reason is then in `error`.
    const void* module = nullptr;
    std::string error;
};

struct Modules
{
    std::mutex mutex;
    std::vector<std::string> folders;
    std::map<std::string, Loaded> byName;
};

Modules& modules()
{
    static Modules m;
    return m;
}

std::vector<std::string> defaultFolders()
{
    std::vector<std::string> folders;
    auto add = [&](const std::string& f) {
        // Skips an empty program folder, which withSlash would otherwise turn into the root "/".
        if (f.size() > 1)
        {
            std::string c = cleaned(f);
            for (const std::string& seen : folders)
                if (seen == c)
                    return;
            folders.push_back(c);
        }
    };
    const std::string program = programFolder();
    // A program of the build tree (the client, its tests and benchmarks)
    // takes the modules built with it, never an installed copy.
    const std::string buildTree = withSlash(VEMVOX_BUILD_TREE);
    // A prefix test; the closing slash of buildTree keeps "/x/build2/app" from matching
    // "/x/build/".
    if (program.rfind(buildTree, 0) == 0)
        add(VEMVOX_VOICE_MODULE_BUILD_DIR);
    if (!program.empty())
        add(program + VEMVOX_MODULE_FROM_BIN);
    add(VEMVOX_MODULE_DIR);
    add(program);
    return folders;
}

} // namespace

std::vector<std::string> voiceModuleFolders()
{
    Modules& m = modules();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.folders.empty() ? defaultFolders() : m.folders;
}

void setVoiceModuleFolders(const std::vector<std::string>& folders)
{
    Modules& m = modules();
    std::lock_guard<std::mutex> lock(m.mutex);
    // An empty list, or one of empty strings only, brings the default folders back.
    m.folders.clear();
    for (const std::string& f : folders)
        if (!f.empty())
            m.folders.push_back(withSlash(f));
    // Attempts that failed may succeed in the new folders.
    for (auto it = m.byName.begin(); it != m.byName.end();)
        it = it->second.module ? std::next(it) : m.byName.erase(it);
}

std::string voiceModuleFileName(const std::string& name)
{
    return "vxvoice-" + name + ".so";
}

// The lock is held through dlopen, so a second thread asking for the same name waits and then
// finds the entry. Code run while a module loads must not call these functions, as the mutex is
// not recursive.
const void* voiceModule(const std::string& name, std::string* error)
{
    Modules& m = modules();
    std::lock_guard<std::mutex> lock(m.mutex);
    // A failed attempt is found here too, so the disk is not searched again for that name.
    auto found = m.byName.find(name);
    if (found == m.byName.end())
    {
        Loaded loaded;
        const std::string file = voiceModuleFileName(name);
        const std::vector<std::string> folders = m.folders.empty() ? defaultFolders() : m.folders;
        std::string path;
        for (const std::string& folder : folders)
            if (::access((folder + file).c_str(), R_OK) == 0)
            {
                path = folder + file;
                break;
            }
        if (path.empty())
        {
            loaded.error = file + " was not found in";
            for (std::size_t i = 0; i < folders.size(); ++i)
                loaded.error += (i ? ", " : " ") + folders[i];
        }
        else if (void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
        {
            // Never closed: the engine's objects made by a module keep its code.
            auto entry = reinterpret_cast<const void* (*)()>(::dlsym(handle, "vxVoiceModule"));
            loaded.module = entry ? entry() : nullptr;
            if (!loaded.module)
                loaded.error = path + " is not a voice engine module";
            else
                InfoLog(<< "Voice engine: module loaded from " << path);
        }
        else
        {
            // Calling dlerror clears its message, so it is read once and kept.
            const char* why = ::dlerror();
            loaded.error = why ? why : path + " cannot be opened";
        }
        if (!loaded.module)
            ErrLog(<< "Voice engine: " << loaded.error);
        found = m.byName.emplace(name, std::move(loaded)).first;
    }
    // On success the caller's string is left untouched.
    if (!found->second.module && error)
        *error = found->second.error;
    return found->second.module;
}

bool voiceModuleLoaded(const std::string& name)
{
    Modules& m = modules();
    std::lock_guard<std::mutex> lock(m.mutex);
    auto found = m.byName.find(name);
    // Loads nothing itself; a remembered failure counts as not loaded.
    return found != m.byName.end() && found->second.module;
}

} // namespace vx::voice
