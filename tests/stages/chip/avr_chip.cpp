// avr-chip: a chip of firmware/chips/ emulated by libsimavr with its USART0 on a
// pseudo-terminal of its own, the far end of the line for flashline in the chip stage
// (tests/stages/chip/run.sh).
//
//   avr-chip [--mcu NAME] [--flash FILE] [--firmware ELF]... [--dump FILE] [--log FILE]
//            [--wire FILE] [--real-time] [--timeout SECONDS] [--flip N:MASK] [--drop N]
//            [--double N] [--reset-at N]...
//
// --mcu names the chip as its file does (atmega168, the default, or atmega164pa). The
// flash starts erased, then takes FILE (the whole flash, a dump of an earlier run) and
// each ELF's program. The chip starts at the boot section, as the fuses of the firmware
// ask (simavr reads them but never applies them). Prints "port: PATH" once the line is
// ready. The line runs at 9600 baud of simulated time: one byte from the pty every ten
// bit times. --real-time keeps simulated time to wall time; otherwise the chip runs as
// fast as it can while bytes arrive. What the chip prints goes to the pty and to the log,
// what it receives to the wire file. Line faults hit the Nth byte (from 0) that comes
// from the pty, on its way to the chip: --flip XORs it with MASK, --drop loses it,
// --double hands it in twice, --reset-at resets the chip as it arrives (the byte is
// lost in the reset); each may be given many times. SIGUSR1 resets the chip too; each
// reset says "avr-chip: reset" on stderr; SIGUSR2 drops the faults not yet met; SIGHUP lifts the
// exclusive use of the port that a killed flasher left (on a real port its close does, but here the
// chip keeps the pty open) once the line has been quiet both ways for 1.2 s of the chip's time, as
// a user would wait before running again, and says so; SIGTERM or SIGINT ends the run. At the end
// the flash goes to the dump file. Exit status 0; 1 for a usage or setup failure or a crashed chip;
// 2 when the timeout ran out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <avr_uart.h>
#include <sim_avr.h>
#include <sim_elf.h>
#include <sim_io.h>
#include <sim_irq.h>

namespace {

constexpr std::uint32_t FREQUENCY = 16000000;
constexpr std::uint32_t BAUD = 9600;
struct chip_model {
    const char* mcu;
    std::uint32_t flash_size;
    avr_flashaddr_t boot_start;
};
// One line a chip file, from the build: the first is the default.
constexpr chip_model CHIPS[] = {
#include "chips.inc"
};
const chip_model* model = &CHIPS[0];
// One byte of 8N1: a start bit, eight data bits, a stop bit.
constexpr avr_cycle_count_t BYTE_CYCLES = (FREQUENCY * 10 + BAUD / 2) / BAUD;

// Up to this many byte times without input the chip runs on flat out.
constexpr unsigned QUIET_BYTES = 16;
// Longer than the bootloader waits before it answers a line whose end was lost.
constexpr avr_cycle_count_t RELEASE_QUIET_CYCLES = avr_cycle_count_t{FREQUENCY} / 10 * 12;

volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t reset_requested = 0;
volatile std::sig_atomic_t release_requested = 0;
volatile std::sig_atomic_t clean_requested = 0;

void on_stop(int) {
    stop_requested = 1;
}
void on_reset(int) {
    reset_requested = 1;
}
void on_release(int) {
    release_requested = 1;
}
void on_clean(int) {
    clean_requested = 1;
}

enum class fault { flip, drop, twice, reset };

struct line_fault {
    fault kind;
    unsigned mask = 0;
};

struct options {
    std::vector<std::string> firmware;
    std::multimap<unsigned long, line_fault> faults;
    std::string flash_in;
    std::string dump;
    std::string log;
    std::string wire;
    bool real_time = false;
    double timeout = 0;
};

struct line_state {
    int master = -1;
    bool real_time = false;
    bool receive_full = false;
    unsigned idle = 0;
    unsigned long received = 0;
    int again = -1;                  // a doubled byte, handed in at the next byte time
    bool held = false;               // a reset is due: no byte goes in until it is done
    avr_cycle_count_t last_byte = 0; // the cycle of the last byte either way
    avr_t* avr = nullptr;
    const std::multimap<unsigned long, line_fault>* faults = nullptr;
    avr_irq_t* input = nullptr;
    std::FILE* log = nullptr;
    std::FILE* wire = nullptr;
};

int usage() {
    std::fprintf(stderr, "usage: avr-chip [--mcu NAME] [--flash FILE] [--firmware ELF]... "
                         "[--dump FILE] [--log FILE] [--wire FILE] [--real-time] "
                         "[--timeout SECONDS] [--flip N:MASK] [--drop N] [--double N] "
                         "[--reset-at N]...\n");
    return 1;
}

bool parse(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--real-time") {
            o.real_time = true;
        } else if (a == "--mcu" && has_value) {
            const std::string name = argv[++i];
            const auto* found = std::find_if(std::begin(CHIPS), std::end(CHIPS),
                                             [&](const chip_model& c) { return name == c.mcu; });
            if (found == std::end(CHIPS)) {
                return false;
            }
            model = found;
        } else if (a == "--firmware" && has_value) {
            o.firmware.emplace_back(argv[++i]);
        } else if (a == "--flash" && has_value) {
            o.flash_in = argv[++i];
        } else if (a == "--dump" && has_value) {
            o.dump = argv[++i];
        } else if (a == "--log" && has_value) {
            o.log = argv[++i];
        } else if (a == "--wire" && has_value) {
            o.wire = argv[++i];
        } else if (a == "--timeout" && has_value) {
            o.timeout = std::strtod(argv[++i], nullptr);
        } else if (a == "--flip" && has_value) {
            char* rest = nullptr;
            const unsigned long at = std::strtoul(argv[++i], &rest, 0);
            if (*rest != ':') {
                return false;
            }
            o.faults.emplace(at, line_fault{fault::flip, static_cast<unsigned>(
                                                             std::strtoul(rest + 1, nullptr, 0))});
        } else if ((a == "--drop" || a == "--double" || a == "--reset-at") && has_value) {
            const fault kind = a == "--drop"     ? fault::drop
                               : a == "--double" ? fault::twice
                                                 : fault::reset;
            o.faults.emplace(std::strtoul(argv[++i], nullptr, 0), line_fault{kind});
        } else {
            return false;
        }
    }
    return true;
}

// A raw pty whose slave stays open here, so that a flasher's close is no hang-up and
// what it saves and gives back is raw. Returns the master, or -1.
int open_line(std::string& path, int& slave) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::perror("avr-chip: pty");
        return -1;
    }
    const char* name = ::ptsname(master);
    if (name == nullptr) {
        std::perror("avr-chip: ptsname");
        return -1;
    }
    path = name;
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (slave < 0 || ::tcgetattr(slave, &settings) != 0) {
        std::perror("avr-chip: pty slave");
        return -1;
    }
    ::cfmakeraw(&settings);
    ::tcsetattr(slave, TCSANOW, &settings);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    return master;
}

void chip_output(avr_irq_t*, std::uint32_t value, void* param) {
    auto* line = static_cast<line_state*>(param);
    const auto byte = static_cast<unsigned char>(value);
    line->last_byte = line->avr->cycle;
    // A full pty (nobody reading between two flashings) drops the byte, as a line with
    // nobody listening would.
    [[maybe_unused]] const auto written = ::write(line->master, &byte, 1);
    if (line->log != nullptr) {
        std::fputc(byte, line->log);
        std::fflush(line->log);
    }
}

void hand_in(line_state* line, unsigned char byte) {
    line->last_byte = line->avr->cycle;
    avr_raise_irq(line->input, byte);
    if (line->wire != nullptr) {
        std::fputc(byte, line->wire);
        std::fflush(line->wire);
    }
}

// The faults planned for the byte just read: false when it does not go in now.
bool faulted(line_state* line, unsigned char& byte) {
    const auto [first, last] = line->faults->equal_range(line->received++);
    bool goes_in = true;
    for (auto f = first; f != last; ++f) {
        const line_fault& planned = f->second;
        switch (planned.kind) {
        case fault::flip:
            byte = static_cast<unsigned char>(byte ^ planned.mask);
            break;
        case fault::drop:
            goes_in = false;
            break;
        case fault::twice:
            line->again = byte;
            break;
        case fault::reset:
            line->held = true;
            reset_requested = 1;
            goes_in = false;
            line->again = -1;
            break;
        }
    }
    return goes_in;
}

void receive_full(avr_irq_t*, std::uint32_t, void* param) {
    static_cast<line_state*>(param)->receive_full = true;
}
void receive_room(avr_irq_t*, std::uint32_t, void* param) {
    static_cast<line_state*>(param)->receive_full = false;
}

// One byte time of the line: hands the chip the next byte from the pty, if any. Run flat
// out, a line quiet for more than a few byte times (longer than an answer takes) waits up
// to a millisecond of wall time here for each, so an idle chip costs no core and its
// timing stays near real time.
avr_cycle_count_t feed(avr_t*, avr_cycle_count_t when, void* param) {
    auto* line = static_cast<line_state*>(param);
    if (line->held) {
        return when + BYTE_CYCLES;
    }
    if (!line->receive_full && line->again >= 0) {
        hand_in(line, static_cast<unsigned char>(line->again));
        line->again = -1;
    } else if (!line->receive_full) {
        unsigned char byte = 0;
        if (::read(line->master, &byte, 1) == 1) {
            line->idle = 0;
            if (faulted(line, byte)) {
                hand_in(line, byte);
            }
        } else if (!line->real_time && ++line->idle > QUIET_BYTES) {
            pollfd ready{line->master, POLLIN, 0};
            ::poll(&ready, 1, 1);
        }
    }
    return when + BYTE_CYCLES;
}

bool load_flash_file(avr_t* avr, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        std::perror(path.c_str());
        return false;
    }
    const std::size_t n = std::fread(avr->flash, 1, model->flash_size, f);
    std::fclose(f);
    if (n != model->flash_size) {
        std::fprintf(stderr, "avr-chip: %s: not %u bytes\n", path.c_str(),
                     static_cast<unsigned>(model->flash_size));
        return false;
    }
    return true;
}

bool load_elf(avr_t* avr, const std::string& path) {
    elf_firmware_t firmware{};
    if (elf_read_firmware(path.c_str(), &firmware) != 0 || firmware.flash == nullptr) {
        std::fprintf(stderr, "avr-chip: %s: no firmware read\n", path.c_str());
        return false;
    }
    if (firmware.flashbase + firmware.flashsize > model->flash_size) {
        std::fprintf(stderr, "avr-chip: %s: past the end of the flash\n", path.c_str());
        return false;
    }
    avr_loadcode(avr, firmware.flash, firmware.flashsize, firmware.flashbase);
    std::free(firmware.flash);
    std::free(firmware.eeprom);
    std::free(firmware.fuse);
    std::free(firmware.lockbits);
    return true;
}

bool write_dump(const avr_t* avr, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(avr->flash, 1, model->flash_size, f) != model->flash_size ||
        std::fclose(f) != 0) {
        std::perror(path.c_str());
        return false;
    }
    return true;
}

std::FILE* open_log(const std::string& path) {
    if (path.empty()) {
        return nullptr;
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::perror(path.c_str());
        std::exit(1);
    }
    return f;
}

void reset_into_boot_section(avr_t* avr) {
    avr->reset_pc = model->boot_start;
    avr_reset(avr);
    avr->pc = model->boot_start;
}

} // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse(argc, argv, o)) {
        return usage();
    }
    avr_t* avr = avr_make_mcu_by_name(model->mcu);
    if (avr == nullptr || avr_init(avr) != 0) {
        std::fprintf(stderr, "avr-chip: no %s in this simavr\n", model->mcu);
        return 1;
    }
    if (avr->flashend + 1 != model->flash_size) {
        std::fprintf(stderr, "avr-chip: this simavr's %s has %u bytes of flash, its file says %u\n",
                     model->mcu, static_cast<unsigned>(avr->flashend + 1),
                     static_cast<unsigned>(model->flash_size));
        return 1;
    }
    avr->frequency = FREQUENCY;
    std::memset(avr->flash, 0xFF, model->flash_size);
    if (!o.flash_in.empty() && !load_flash_file(avr, o.flash_in)) {
        return 1;
    }
    // simavr tells what it loaded on the standard output, which carries only the port.
    std::fflush(stdout);
    const int out = ::dup(1);
    ::dup2(2, 1);
    for (const auto& elf : o.firmware) {
        if (!load_elf(avr, elf)) {
            return 1;
        }
    }
    std::fflush(stdout);
    ::dup2(out, 1);
    ::close(out);

    line_state line;
    line.real_time = o.real_time;
    line.faults = &o.faults;
    line.avr = avr;
    line.log = open_log(o.log);
    line.wire = open_log(o.wire);
    std::string path;
    int slave = -1;
    line.master = open_line(path, slave);
    if (line.master < 0) {
        return 1;
    }
    // Each poll of the status register would sleep the host a microsecond otherwise: a
    // polling firmware would crawl.
    std::uint32_t flags = 0;
    avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
    flags &= ~static_cast<std::uint32_t>(AVR_UART_FLAG_POLL_SLEEP | AVR_UART_FLAG_STDIO);
    avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
    line.input = avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT);
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT),
                            chip_output, &line);
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XOFF),
                            receive_full, &line);
    avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XON),
                            receive_room, &line);

    struct sigaction action {};
    action.sa_handler = on_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    action.sa_handler = on_reset;
    sigaction(SIGUSR1, &action, nullptr);
    action.sa_handler = on_release;
    sigaction(SIGHUP, &action, nullptr);
    action.sa_handler = on_clean;
    sigaction(SIGUSR2, &action, nullptr);

    reset_into_boot_section(avr);
    avr_cycle_timer_register(avr, BYTE_CYCLES, feed, &line);
    std::printf("port: %s\n", path.c_str());
    std::fflush(stdout);

    using clock = std::chrono::steady_clock;
    const auto started = clock::now();
    avr_cycle_count_t start_cycle = avr->cycle;
    auto paced_from = started;
    int status = 0;
    while (stop_requested == 0) {
        if (release_requested != 0 && avr->cycle - line.last_byte >= RELEASE_QUIET_CYCLES) {
            release_requested = 0;
            ::ioctl(slave, TIOCNXCL);
            std::fprintf(stderr, "avr-chip: exclusive use lifted\n");
        }
        if (clean_requested != 0) {
            clean_requested = 0;
            o.faults.clear();
            std::fprintf(stderr, "avr-chip: no more line faults\n");
        }
        if (reset_requested != 0) {
            reset_requested = 0;
            reset_into_boot_section(avr);
            avr_cycle_timer_register(avr, BYTE_CYCLES, feed, &line);
            line.held = false;
            std::fprintf(stderr, "avr-chip: reset\n");
            start_cycle = avr->cycle;
            paced_from = clock::now();
        }
        for (int i = 0; i < 20000; i++) {
            const int state = avr_run(avr);
            if (state == cpu_Done || state == cpu_Crashed) {
                std::fprintf(stderr, "avr-chip: the chip stopped at pc 0x%04X\n",
                             static_cast<unsigned>(avr->pc));
                stop_requested = 1;
                status = 1;
                break;
            }
        }
        const auto now = clock::now();
        if (o.real_time) {
            const auto simulated =
                std::chrono::nanoseconds((avr->cycle - start_cycle) * 1000000000ULL / FREQUENCY);
            const auto ahead = simulated - (now - paced_from);
            if (ahead > std::chrono::milliseconds(1)) {
                std::this_thread::sleep_for(ahead);
            }
        }
        if (o.timeout > 0 && std::chrono::duration<double>(now - started).count() > o.timeout) {
            std::fprintf(stderr, "avr-chip: timeout after %g s, pc 0x%04X\n", o.timeout,
                         static_cast<unsigned>(avr->pc));
            status = 2;
            break;
        }
    }
    if (!o.dump.empty() && !write_dump(avr, o.dump)) {
        status = 1;
    }
    ::close(slave);
    ::close(line.master);
    return status;
}
