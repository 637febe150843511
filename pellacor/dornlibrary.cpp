/*
 * Loads the DVR library at run time and finds the program's own folder, where a copy of it may
 * lie. The folder is passed to ovBindDornLibrary(), which opens the library and resolves both
 * entry points. The caller's struct is filled only when both are found.
 */
#include "dornlibrary.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <dlfcn.h>
#include <unistd.h>

namespace {

QString loaderError()
{
    const char *text = ::dlerror();
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("unknown error");
}

} // namespace

bool ovBindDornLibrary(const QString &programDir, OvDornLibrary *library, QString *errorText)
{
    void *handle = nullptr;
    QString error;
    // A copy beside the program wins over an installed one.
    if (!programDir.isEmpty()) {
        const QString local = programDir + QLatin1Char('/') + QLatin1String(kDornLibraryName);
        if (QFileInfo::exists(local)) {
            handle = ::dlopen(QFile::encodeName(local).constData(), RTLD_NOW | RTLD_LOCAL);
            if (!handle)
                error = loaderError();
        }
    }
    // A local copy that exists but does not load ends the search: the installed one is not tried,
    // and the caller gets the loader's text about the local copy.
    if (!handle && error.isEmpty()) {
        handle = ::dlopen(kDornLibraryName, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            error = loaderError();
    }
    if (!handle) {
        *errorText = error;
        return false;
    }
    auto create = reinterpret_cast<DornCreateFunction>(::dlsym(handle, kDornCreateSymbol));
    auto destroy = reinterpret_cast<DornDestroyFunction>(::dlsym(handle, kDornDestroySymbol));
    if (!create || !destroy) {
        *errorText = loaderError();
        ::dlclose(handle);
        return false;
    }
    // The handle is dropped without dlclose(), which keeps these pointers valid until the process
    // ends.
    library->create = create;
    library->destroy = destroy;
    return true;
}

QString ovProgramDirectory()
{
    char path[4096];
    // readlink() adds no terminating zero, so n is the path's length.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return QString();
    return QFileInfo(QFile::decodeName(QByteArray(path, int(n)))).absolutePath();
}
