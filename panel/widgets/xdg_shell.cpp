#include "panel/widgets/xdg_shell.h"

#include <gio/gio.h>
#include <sys/wait.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "common/text_utils.h"
#include "platform/process/process_start.h"
#include "platform/process/program_output.h"

namespace xdg {

bool run(const std::vector<std::string>& argv) {
    const pid_t pid = detector::spawnTool(argv, -1);
    return pid > 0 && detector::exitedWithSuccess(pid);
}

std::string output(const std::vector<std::string>& argv) {
    return detector::programOutput(argv);
}

namespace {

// False only when the opener says it failed (it cannot start, or it ends
// with a status other than 0). An opener that stays with the program it
// opened and is then ended by a signal (the user logging out, say) did open
// it: that is no failure to tell the user of.
bool opened(const std::vector<std::string>& argv) {
    const pid_t pid = detector::spawnTool(argv, -1);
    if (pid <= 0) {
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return !WIFEXITED(status) || WEXITSTATUS(status) == 0;
}

}  // namespace

bool open(const std::string& target) {
    return opened({"xdg-open", target});
}

namespace {

constexpr const char* kFileManagerService = "org.freedesktop.FileManager1";

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;
using Reply = std::unique_ptr<GVariant, VariantUnref>;

Connection sessionBus() {
    return Connection(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
}

// A call to the bus itself, or to the file manager service; none when it
// fails.
Reply call(GDBusConnection* bus, const char* service, const char* object, const char* interface,
           const char* method, GVariant* parameters) {
    return Reply(g_dbus_connection_call_sync(bus, service, object, interface, method, parameters,
                                             nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                             nullptr));
}

// True when the service runs or the bus can start it.
bool hasFileManagerService(GDBusConnection* bus) {
    for (const char* method : {"ListNames", "ListActivatableNames"}) {
        const Reply names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", method, nullptr);
        if (!names) {
            continue;
        }
        GVariantIter* iter = nullptr;
        g_variant_get(names.get(), "(as)", &iter);
        const gchar* name = nullptr;
        bool found = false;
        while (!found && g_variant_iter_loop(iter, "&s", &name)) {
            found = std::string_view(name) == kFileManagerService;
        }
        g_variant_iter_free(iter);
        if (found) {
            return true;
        }
    }
    return false;
}

bool hasFolderProgram() {
    GAppInfo* program = g_app_info_get_default_for_type("inode/directory", FALSE);
    if (program == nullptr) {
        return false;
    }
    g_object_unref(program);
    return true;
}

}  // namespace

bool canShowFolders() {
    const Connection bus = sessionBus();
    return (bus && hasFileManagerService(bus.get())) || hasFolderProgram();
}

bool openFolder(const std::string& path) {
    const Connection bus = sessionBus();
    if (bus && hasFileManagerService(bus.get())) {
        std::unique_ptr<gchar, decltype(&g_free)> uri(
            g_filename_to_uri(path.c_str(), nullptr, nullptr), g_free);
        if (uri) {
            const gchar* uris[] = {uri.get(), nullptr};
            if (call(bus.get(), kFileManagerService, "/org/freedesktop/FileManager1",
                     kFileManagerService, "ShowFolders", g_variant_new("(^ass)", uris, ""))) {
                return true;
            }
        }
    }
    return hasFolderProgram() && opened({"gio", "open", path});
}

bool email(const std::string& mailtoLink) {
    return opened({"xdg-email", mailtoLink});
}

std::string defaultMailClient() {
    return utils::trim(output({"xdg-mime", "query", "default", "x-scheme-handler/mailto"}));
}

}  // namespace xdg
