// A toolkit platform plugin in a caller's own folder, for the test that hands the update program
// run by root toolkit options and environment: loading it runs the caller's code, which leaves the
// mark "loaded-by-<uid>" beside the plugin.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <QObject>
#include <string>

namespace {

void Mark() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&Mark), &info) == 0 || info.dli_fname == nullptr) return;
    std::string path = info.dli_fname;
    path = path.substr(0, path.rfind('/') + 1) + "loaded-by-" + std::to_string(::getuid());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

struct MarkAtLoad {
    MarkAtLoad() { Mark(); }
} g_mark;

}  // namespace

class CallerPlatformPlugin : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3" FILE
                          "caller_plugin.json")
};

#include "caller_plugin.moc"
