/*
 * Turns the command line into a parsed_options, driven by one table that parse_options searches
 * and print_help prints. Each row carries a handler that checks its value and stores it in
 * run_options, returning nothing on success or else the text of the complaint, which ends up in
 * the error message behind the option's name. The *_into helpers build such handlers from a member
 * pointer or a small store function. Options are applied from left to right and parsing stops at
 * the first problem, so a repeated option overwrites its earlier value unless its handler appends.
 */
#include "sim/options.hpp"

#include "sim/decimal.hpp"

#include <charconv>
#include <functional>
#include <string>

namespace flashline::sim {

namespace {

using handler = std::function<std::optional<std::string>(run_options&, const std::string&)>;

// One row of the option table. The name includes its leading dashes and is matched whole; a
// non-null value both makes the parser demand a value and serves as its placeholder in the help
// and in the "needs a value" message.
struct option_entry {
    const char* name;
    const char* value; // nullptr for a flag
    const char* help;
    handler apply;
};

// The whole text has to be the number. from_chars skips no leading blanks and takes no plus sign,
// nor a minus for an unsigned T; a value too large for T sets error, and for "12x" the end pointer
// stops at the x, short of the text's end, so both give nullopt.
template <typename T> std::optional<T> parse_number(const std::string& text, int base = 10) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::string not_a(const std::string& what, const std::string& text) {
    return "'" + text + "' is not " + what;
}

// STORE is called as store(options, n) with the number read.
template <typename Store> handler unsigned_into(Store store, unsigned min = 0) {
    // Store and min are captured by value because the handler lives on in the static table long
    // after this call has returned.
    return [store, min](run_options& o, const std::string& v) -> std::optional<std::string> {
        const auto n = parse_number<unsigned>(v);
        // With min 1, "0" is read well but refused as "'0' is not a whole number of at least 1";
        // with min 0 the second test cannot hold and only unreadable text is refused.
        if (!n || *n < min) {
            return not_a(min == 0 ? "a whole number"
                                  : "a whole number of at least " + std::to_string(min),
                         v);
        }
        store(o, *n);
        return std::nullopt;
    };
}

// The class of the member pointer selects the overload: a device_config field is written in
// o.device, a fault_options field one level deeper in o.device.faults. The object itself is
// supplied only when the handler runs.
handler millis_into(milliseconds device_config::*field) {
    return unsigned_into(
        [field](run_options& o, unsigned n) { o.device.*field = milliseconds{n}; });
}

handler millis_into(milliseconds fault_options::*field) {
    return unsigned_into(
        [field](run_options& o, unsigned n) { o.device.faults.*field = milliseconds{n}; });
}

// The selector is parsed while the options are read, so a malformed one ends the parse with an
// error instead of surfacing during a session. The field is touched only after a successful parse.
handler selector_into(std::optional<record_selector> fault_options::*field) {
    return [field](run_options& o, const std::string& v) -> std::optional<std::string> {
        auto selector = record_selector::parse(v);
        if (!selector) {
            return not_a("a record selector (N, N,M,..., every:K or random:P)", v);
        }
        o.device.faults.*field = std::move(selector);
        return std::nullopt;
    };
}

// Does the same as selector_into for the selectors that sit in o.device.faults.stray, which a
// fault_options member pointer cannot reach.
handler stray_into(std::optional<record_selector> stray_options::*field) {
    return [field](run_options& o, const std::string& v) -> std::optional<std::string> {
        auto selector = record_selector::parse(v);
        if (!selector) {
            return not_a("a record selector (N, N,M,..., every:K or random:P)", v);
        }
        o.device.faults.stray.*field = std::move(selector);
        return std::nullopt;
    };
}

handler path_into(std::optional<std::string> run_options::*field) {
    return [field](run_options& o, const std::string& v) -> std::optional<std::string> {
        // An empty value can arrive as "--log=" or as an empty argument; refusing it here means a
        // path stored by this handler is never an empty string.
        if (v.empty()) {
            return std::string("needs a file name");
        }
        o.*field = v;
        return std::nullopt;
    };
}

// The value is ignored: parse_options has already refused "--once=x" and hands a flag an empty
// string.
handler flag(bool run_options::*field) {
    return [field](run_options& o, const std::string&) -> std::optional<std::string> {
        o.*field = true;
        return std::nullopt;
    };
}

// Allowing at most two digits after an optional 0x keeps the number within 0 to 255, so the cast
// to char keeps all its bits. "FE", "fe" and "0xFE" give the same byte; "100" fails on its length,
// and "0x" alone leaves no digits, which parse_number refuses.
std::optional<char> hex_byte_value(const std::string& v) {
    const std::string digits = v.starts_with("0x") || v.starts_with("0X") ? v.substr(2) : v;
    const auto byte = digits.size() <= 2 ? parse_number<unsigned>(digits, 16) : std::nullopt;
    return byte ? std::optional(static_cast<char>(*byte)) : std::nullopt;
}

std::optional<std::string> set_reply_byte(run_options& o, const std::string& v) {
    const std::optional<char> byte = hex_byte_value(v);
    if (!byte) {
        return not_a("a hexadecimal byte (e.g. FE)", v);
    }
    o.device.reply_byte = *byte;
    return std::nullopt;
}

std::optional<std::string> add_after_reply(run_options& o, const std::string& v) {
    const std::optional<char> byte = hex_byte_value(v);
    if (!byte) {
        return not_a("a hexadecimal byte (e.g. 00)", v);
    }
    // Appending makes the option repeatable: "--after-reply 0D --after-reply 0A" leaves the bytes
    // 0D 0A, in command-line order.
    o.device.after_reply += *byte;
    return std::nullopt;
}

std::optional<std::string> set_status(run_options& o, const std::string& v) {
    // The size counts bytes, so a character that UTF-8 encodes in several bytes is refused, as is
    // an empty value.
    if (v.size() != 1) {
        return not_a("a single character", v);
    }
    o.device.status = v[0];
    return std::nullopt;
}

// The selector may hold a ':' of its own (every:4:2), so the status is after the last one.
std::optional<std::string> add_status_at(run_options& o, const std::string& v) {
    // For "every:4:2:7" the last colon is at index 9: the selector text is "every:4:2" and the
    // status is '7'.
    const std::size_t colon = v.rfind(':');
    auto selector =
        colon == std::string::npos ? std::nullopt : record_selector::parse(v.substr(0, colon));
    // The selector has to be tested first. Without a colon, npos + 2 wraps round to 1, and the
    // size test alone would accept a one-character value. With a colon, exactly one character must
    // follow it: "3:" has size 2 where 3 is needed. A ':' cannot be the status itself, since it
    // would be taken as the last colon.
    if (!selector || v.size() != colon + 2) {
        return not_a("SEL:C (a record selector, ':' and one character)", v);
    }
    // Entries are added in command-line order, and earlier ones stay.
    o.device.status_at.emplace_back(std::move(*selector), v.back());
    return std::nullopt;
}

std::optional<std::string> set_timeout(run_options& o, const std::string& v) {
    const auto seconds = parse_decimal(v);
    // Written as a negated "above 0" so that a NaN would be refused too; "*seconds <= 0" is false
    // for a NaN and would let it through.
    if (!seconds || !(*seconds > 0)) {
        return not_a("a number of seconds above 0", v);
    }
    o.timeout_seconds = *seconds;
    return std::nullopt;
}

std::optional<std::string> set_seed(run_options& o, const std::string& v) {
    // Read as 64 bits, unlike the other whole numbers, so seeds beyond the range of unsigned are
    // accepted.
    const auto seed = parse_number<std::uint64_t>(v);
    if (!seed) {
        return not_a("a whole number", v);
    }
    o.device.seed = *seed;
    return std::nullopt;
}

const std::vector<option_entry>& option_table() {
    // Built on the first call and kept until the process ends, which is what lets find_option
    // return a pointer into it. A new row is enough to make an option known to both the parser and
    // the help, and the help lists the rows in this order.
    static const std::vector<option_entry> table = {
        {"--once", nullptr, "end after one session", flag(&run_options::once)},
        {"--timeout", "SEC", "give up (status 1) when no session has ended within SEC seconds",
         set_timeout},
        {"--port", "PATH", "be the device on the existing tty PATH instead of a pseudo-terminal",
         path_into(&run_options::port)},
        {"--link", "PATH", "also make PATH a symbolic link to the port (removed at exit)",
         path_into(&run_options::link)},
        {"--flash", "FILE",
         "start from this flash (binary up to 16384 bytes, Intel HEX up to 8 MiB if .hex)",
         path_into(&run_options::flash_file)},
        {"--dump", "FILE", "write the flash after each session and at exit (Intel HEX if .hex)",
         path_into(&run_options::dump_file)},
        {"--expect", "FILE.hex",
         "compare the pages written with the image the flasher builds (up to 8 MiB)",
         path_into(&run_options::expect_file)},
        {"--log", "FILE", "append every byte received, exactly as received",
         path_into(&run_options::log_file)},
        {"--timing", "FILE", "write when each line arrived and its answer went out (us)",
         path_into(&run_options::timing_file)},
        {"--handover", "N", "answer '+' to the first N flash requests of a session",
         unsigned_into([](run_options& o, unsigned n) { o.device.handover = n; })},
        {"--stale", "TEXT",
         "TEXT waits on the line when the flasher opens the port (an application's last "
         "output)",
         [](run_options& o, const std::string& v) -> std::optional<std::string> {
             // Without text there would be nothing to wait on the line, so an empty value is an
             // error here, whereas --banner accepts one.
             if (v.empty()) {
                 return std::string("needs the text that waits");
             }
             o.stale = v;
             return std::nullopt;
         }},
        {"--silent", nullptr, "never answer a flash request",
         [](run_options& o, const std::string&) -> std::optional<std::string> {
             o.device.silent = true;
             return std::nullopt;
         }},
        {"--reply-byte", "HH", "answer flash requests with this byte (hex) instead of '$'",
         set_reply_byte},
        {"--after-reply", "HH",
         "send this byte (hex) right after the ready reply (repeatable: one after another)",
         add_after_reply},
        {"--reply-delay", "MS", "answer flash requests after MS ms",
         millis_into(&device_config::reply_delay)},
        {"--status", "C", "status character of every OK answer (default 1)", set_status},
        {"--status-at", "SEL:C", "status character C for the selected records (repeatable)",
         add_status_at},
        {"--pace", nullptr, "keep to 9600 baud 8N1 (1.0417 ms a byte) in both directions",
         flag(&run_options::pace)},
        {"--page-ms", "MS", "a page write takes MS ms before its eighth record is answered",
         millis_into(&device_config::page_time)},
        {"--answer-ms", "MS", "answer every record after MS ms (a page write's time on top)",
         millis_into(&device_config::answer_time)},
        {"--any-order", nullptr, "take data records in any order, a page with its last record",
         [](run_options& o, const std::string&) -> std::optional<std::string> {
             o.device.any_order = true;
             return std::nullopt;
         }},
        {"--refuse", "SEL", "refuse the selected records (not stored)",
         selector_into(&fault_options::refuse)},
        {"--refuse-times", "K",
         "refuse each of them K times before taking it (default 1, at least 1)",
         unsigned_into([](run_options& o, unsigned n) { o.device.faults.refuse_times = n; }, 1)},
        {"--garble", "SEL", "answer once with a garbled first byte, \"0K1\" (not stored)",
         selector_into(&fault_options::garble)},
        {"--lf-only", "SEL", "answer once with LF but no CR (stored)",
         selector_into(&fault_options::lf_only)},
        {"--split", "SEL", "answer once byte by byte with gaps (stored)",
         selector_into(&fault_options::split)},
        {"--split-ms", "MS", "gap between the pieces of a split answer (default 20)",
         millis_into(&fault_options::split_gap)},
        {"--overlong", "SEL", "answer once with 70 bytes of 'X' and no line feed (not stored)",
         selector_into(&fault_options::overlong)},
        {"--long-answer", "SEL",
         "refuse once with --long-length bytes: 'X's, then CR LF (not stored)",
         selector_into(&fault_options::long_answer)},
        {"--long-length", "N",
         "bytes of a long answer, its CR LF included (default 100, at least 3)",
         unsigned_into([](run_options& o, unsigned n) { o.device.faults.long_length = n; }, 3)},
        {"--long-pieces", "K", "send a long answer in K pieces, --split-ms apart (default 1)",
         unsigned_into([](run_options& o, unsigned n) { o.device.faults.long_pieces = n; }, 1)},
        {"--lose", "SEL", "lose the line once on the way: no answer, nothing stored",
         selector_into(&fault_options::lose)},
        {"--double", "SEL", "answer once twice over (stored)",
         selector_into(&fault_options::double_answer)},
        {"--double-ms", "MS", "silence between the two copies of a doubled answer (default 0)",
         millis_into(&fault_options::double_gap)},
        {"--blank-line", "SEL", "send a bare CR LF once after the answer (stored)",
         stray_into(&stray_options::blank)},
        {"--chatter", "SEL", "send a text line of its own once after the answer (stored)",
         stray_into(&stray_options::chatter)},
        {"--late-tail", "SEL",
         "send 64 bytes of 'T' once after the answer, then CR LF after --tail-ms (stored)",
         stray_into(&stray_options::late_tail)},
        {"--stray-ms", "MS", "silence between an answer and the line after it (default 10)",
         unsigned_into([](run_options& o, unsigned n) {
             o.device.faults.stray.stray_gap = milliseconds{n};
         })},
        {"--tail-ms", "MS", "pause before the CR LF of a late tail (default 150)",
         unsigned_into(
             [](run_options& o, unsigned n) { o.device.faults.stray.tail_gap = milliseconds{n}; })},
        {"--echo", nullptr, "send every line back before answering it",
         [](run_options& o, const std::string&) -> std::optional<std::string> {
             o.device.faults.stray.echo = true;
             return std::nullopt;
         }},
        {"--answer-at-cr", nullptr, "answer a line as soon as its CR arrives, before the LF",
         [](run_options& o, const std::string&) -> std::optional<std::string> {
             o.device.faults.stray.answer_at_cr = true;
             return std::nullopt;
         }},
        {"--banner", "TEXT", "send TEXT and CR LF at once after the end record's answer",
         [](run_options& o, const std::string& v) -> std::optional<std::string> {
             o.device.faults.stray.banner = v;
             return std::nullopt;
         }},
        {"--stall", "SEL", "keep silent once before answering (stored)",
         selector_into(&fault_options::stall)},
        {"--stall-ms", "MS", "how long a stall lasts (default 2000)",
         millis_into(&fault_options::stall_time)},
        {"--hangup-after", "N",
         "hang up as the N-th record arrives, unanswered (0: at the flash request)",
         unsigned_into([](run_options& o, unsigned n) { o.device.faults.hangup_after = n; })},
        {"--seed", "S", "seed of the random:P selectors (default 1)", set_seed},
    };
    return table;
}

// Only the full name matches, so an abbreviation such as "--time" is unknown. Returns nullptr when
// no row fits; otherwise the pointer stays valid, as the table is static.
const option_entry* find_option(const std::string& name) {
    for (const option_entry& entry : option_table()) {
        if (name == entry.name) {
            return &entry;
        }
    }
    return nullptr;
}

// Starts from a fresh result, so nothing of the options gathered before the error is passed on.
parsed_options failure(const std::string& message) {
    parsed_options result;
    result.what = parsed_options::outcome::error;
    result.error = "flashline-sim: " + message + " (see --help)";
    return result;
}

} // namespace

// Expects the arguments without the program name, as main passes them.
parsed_options parse_options(const std::vector<std::string>& args) {
    parsed_options result;
    // --help and --version are answered only when the whole command line is sound: a
    // stray word after them is refused as anywhere else, not silently dropped.
    std::optional<parsed_options::outcome> asked;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            // Everything after "--" belongs to the command, words with leading dashes included.
            // Leaving the loop here still runs the checks below it.
            result.options.command.assign(args.begin() + static_cast<long>(i) + 1, args.end());
            if (result.options.command.empty()) {
                return failure("'--' needs a command after it");
            }
            break;
        }
        if (arg == "--help" || arg == "-h" || arg == "--version") {
            // The first request wins: "--help --version" shows the help.
            if (!asked) {
                asked = arg == "--version" ? parsed_options::outcome::version
                                           : parsed_options::outcome::help;
            }
            continue;
        }
        // Only the first '=' separates name and value, so "--banner=a=b" carries the value "a=b".
        // Without one, find returns npos and substr(0, npos) is the whole argument, which gives
        // "--timeout" and "--timeout=5" the same name.
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        // A word with a single dash is not looked up and falls through to the "unknown option"
        // message.
        const option_entry* entry = arg.starts_with("--") ? find_option(name) : nullptr;
        if (entry == nullptr) {
            return failure(arg.starts_with("-")
                               ? "unknown option '" + name + "'"
                               : "unexpected argument '" + arg + "' (a command goes after '--')");
        }
        std::string value;
        if (entry->value != nullptr && equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (entry->value != nullptr) {
            if (i + 1 >= args.size()) {
                return failure(name + " needs a value " + entry->value);
            }
            // The next argument is the value whatever it looks like, so "--stale --once" stores
            // the text "--once". Advancing i keeps the loop from reading it again as an option.
            value = args[++i];
        } else if (equals != std::string::npos) {
            return failure(name + " takes no value");
        }
        // For "--refuse-times 0" the pieces join to "--refuse-times: '0' is not a whole number of
        // at least 1", which failure() wraps with the program name and the hint at --help.
        if (auto problem = entry->apply(result.options, value)) {
            return failure(name + ": " + *problem);
        }
    }
    // This has to wait until the loop is done, because the two options may come in either order.
    if (result.options.port && result.options.link) {
        return failure("--link names a pseudo-terminal of our own; with --port the flasher's "
                       "end of the line is not ours to name");
    }
    if (asked) {
        result.what = *asked;
    }
    return result;
}

void print_help(std::FILE* to) {
    std::fprintf(to,
                 "usage: flashline-sim [options] [-- COMMAND ARGS...]\n"
                 "A simulated bootloader on a pseudo-terminal, or on the tty of --port; prints\n"
                 "\"port: PATH\" first, once the device is on the line.\n"
                 "SEL picks records by index from 1: N or N,M,..., every:K, random:P.\n\n");
    for (const option_entry& entry : option_table()) {
        const std::string head = std::string(entry.name) +
                                 (entry.value != nullptr ? std::string(" ") + entry.value : "");
        // The width of 20 pads short heads but cuts nothing: a longer one would push its help text
        // to the right.
        std::fprintf(to, "  %-20s %s\n", head.c_str(), entry.help);
    }
    // These three are handled in parse_options itself and have no table row, so their help lines
    // are written out here and need to be kept in step by hand.
    std::fprintf(to, "  %-20s %s\n", "--help, -h", "show this list");
    std::fprintf(to, "  %-20s %s\n", "--version", "show the version");
    std::fprintf(to, "  %-20s %s\n", "-- COMMAND ARGS...",
                 "run COMMAND with each {port} in ARGS replaced by the port, then end");
}

} // namespace flashline::sim
