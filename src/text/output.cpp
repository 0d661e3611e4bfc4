#include "text/output.hpp"

#include <cerrno>
#include <cstring>

namespace flashline {

namespace {

// errno of the first flush_progress that failed; 0 while none has.
int progress_error = 0;

// Why the writes to stream failed, flushing what it holds: 0 when none did, -1 when one
// did for a reason no longer known.
int write_error(std::FILE* stream) {
    errno = 0;
    if (std::fflush(stream) != 0) {
        return errno != 0 ? errno : -1;
    }
    return std::ferror(stream) ? -1 : 0;
}

} // namespace

void flush_progress() {
    if (std::fflush(stdout) != 0 && progress_error == 0) {
        progress_error = errno != 0 ? errno : -1;
    }
}

int finish_output(const char* program, std::FILE* out, std::FILE* err, int status,
                  bool reader_may_leave) {
    int out_error = write_error(out);
    if (out == stdout && progress_error != 0) {
        out_error = progress_error;
    }
    if (reader_may_leave && out_error == EPIPE) {
        out_error = 0;
    }
    if (out_error != 0) {
        std::fprintf(err, "%s: cannot write to standard output: %s\n", program,
                     out_error > 0 ? std::strerror(out_error) : "write error");
    }
    if (out_error != 0 || write_error(err) != 0) {
        return status == 0 ? 1 : status;
    }
    return status;
}

} // namespace flashline
