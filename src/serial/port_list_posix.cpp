// The serial ports of Linux and macOS, as flashline-ports prints them and a failed open of
// a missing port shows them.
#include "serial/port_list.hpp"
#include "serial/system_files_posix.hpp"
#include "text/quote.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace flashline {

namespace {

namespace fs = std::filesystem;

#ifdef __APPLE__
// macOS: the call-out devices, the names to flash through.
std::vector<std::string> serial_ports() {
    std::vector<std::string> ports;
    for (const fs::path& entry : entries_of(dev_root)) {
        if (entry.filename().string().rfind("cu.", 0) == 0) {
            ports.push_back(quoted_name(entry.string()));
        }
    }
    return ports;
}
#else
// The folders from a tty's device up to the root of sysfs.
std::vector<fs::path> device_and_parents(const fs::path& device) {
    std::vector<fs::path> folders;
    std::error_code error;
    const fs::path root = fs::canonical(sysfs_root, error);
    for (fs::path folder = fs::canonical(device, error);
         !error && folder.has_relative_path() && folder != root; folder = folder.parent_path()) {
        folders.push_back(folder);
    }
    return folders;
}

// The driver bound to the tty's device. Newer kernels put a device of the serial-base bus
// (driver "port") between a UART's tty and the device its driver binds: that one is
// passed over.
std::string driver_of(const std::vector<fs::path>& folders) {
    for (const fs::path& folder : folders) {
        std::error_code error;
        const fs::path driver = fs::read_symlink(folder / "driver", error);
        if (!error && driver.string().find("/serial-base/") == std::string::npos) {
            return driver.filename().string();
        }
    }
    return "no driver";
}

// The USB device above a tty's device (an interface of it): the folder with idVendor.
fs::path usb_device_of(const std::vector<fs::path>& folders) {
    for (const fs::path& folder : folders) {
        std::error_code error;
        if (fs::exists(folder / "idVendor", error)) {
            return folder;
        }
    }
    return {};
}

// ", also /dev/serial/by-id/NAME" for each by-id name that points at the tty.
std::string by_id_names(const std::string& tty) {
    std::string names;
    for (const fs::path& link : entries_of(fs::path(dev_root) / "serial" / "by-id")) {
        std::error_code error;
        if (fs::read_symlink(link, error).filename() == tty && !error) {
            names += ", also " + link.string();
        }
    }
    return names;
}

// Linux: the ttys with a device behind them, each with what tells it apart. An 8250
// port whose type is 0 has no UART behind it (a PC lists 4 or 32 of them whatever is
// fitted).
std::vector<std::string> serial_ports() {
    std::vector<std::string> ports;
    for (const fs::path& tty : entries_of(fs::path(sysfs_root) / "class" / "tty")) {
        std::error_code error;
        if (!fs::exists(tty / "device", error) || first_line(tty / "type") == "0") {
            continue;
        }
        const std::string name = tty.filename().string();
        const std::vector<fs::path> folders = device_and_parents(tty / "device");
        std::string line = (fs::path(dev_root) / name).string() + ": " + driver_of(folders);
        const fs::path usb = usb_device_of(folders);
        if (!usb.empty()) {
            line += ", USB " + first_line(usb / "idVendor") + ":" + first_line(usb / "idProduct");
            for (const char* text : {"manufacturer", "product"}) {
                const std::string value = first_line(usb / text);
                if (!value.empty()) {
                    line += ", " + value;
                }
            }
            const std::string serial = first_line(usb / "serial");
            if (!serial.empty()) {
                line += ", serial " + serial;
            }
        }
        // Every part of the line comes from outside the program: sysfs, a USB device's own
        // strings, the names udev made.
        ports.push_back(quoted_name(line + by_id_names(name)));
    }
    return ports;
}
#endif

} // namespace

int list_serial_ports(std::FILE* out) {
    const std::vector<std::string> ports = serial_ports();
    for (const std::string& port : ports) {
        std::fprintf(out, "%s\n", port.c_str());
    }
    return static_cast<int>(ports.size());
}

void explain_no_such_port(std::FILE* out) {
    const std::vector<std::string> ports = serial_ports();
    if (ports.empty()) {
        std::fprintf(out, "%s\n", NO_SERIAL_PORTS);
        return;
    }
    std::fprintf(out, "serial ports on this machine:\n");
    for (const std::string& port : ports) {
        std::fprintf(out, "  %s\n", port.c_str());
    }
}

} // namespace flashline
