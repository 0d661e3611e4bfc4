// Runs a program to its end and keeps what it printed, for tests that drive the real
// binaries.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

struct process_result {
    int status = -1;        // exit status, or -1 when the process did not exit normally
    bool timed_out = false; // killed after the time limit
    std::string out;
    std::string err;
    double seconds = 0; // wall time
};

// A child started with standard input from /dev/null and its standard output and error
// on pipes; the pipes' write ends are closed in the parent.
struct spawned_process {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

// A pipe whose ends close on exec; false when none could be made.
bool open_cloexec_pipe(int (&fds)[2]);

// flashline and flashline-sim (argv[0] the path the build gave) start through the emulator
// of a cross build, as everything else starts natively.
spawned_process spawn_piped(const std::vector<std::string>& argv);

// One wait, until the deadline at most, for output on a child's two pipes: appends what
// arrived and closes a pipe that has ended (its descriptor becomes -1). Returns false once
// both pipes are closed or the deadline has passed.
bool collect_output(int& out_fd, std::string& out, int& err_fd, std::string& err,
                    std::chrono::steady_clock::time_point deadline);

// The ids a child takes before it runs its program.
struct user_ids {
    uid_t user;
    gid_t group;
};

// Starts argv[0] (a path) as spawn_piped does, but as a user's shell would: SIGINT,
// SIGTERM, SIGHUP and SIGPIPE at their defaults, whatever the test was started with; and
// when ids are given (which takes root), as that user and group with no supplementary
// groups. The signals in ignored start ignored instead, as nohup leaves SIGHUP. A child
// that cannot take the ids ends with status 125, one that cannot run the program with 126.
spawned_process spawn_as_user(const std::vector<std::string>& argv,
                              const std::optional<user_ids>& ids,
                              const std::vector<int>& ignored = {});

// Starts argv[0] (a path) as spawn_piped does, but with its standard output and error
// written into the files out and err (made, or emptied first), in a process group of its
// own and with no signal blocked, whatever the caller blocks: a child that ended_by
// watches, and kills with everything it started once it outlives its bound.
pid_t spawn_to_files(const std::vector<std::string>& argv, const std::string& out,
                     const std::string& err);

// Whether the child of spawn_to_files has ended, without waiting for it; its wait status
// goes into status. Once the deadline has passed, its process group is killed, the child
// reaped and killed set.
bool ended_by(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status, bool& killed);

// Starts argv[0] (a path) with the arguments and waits for it, at most limit; a process
// still running then is killed and reported as timed out.
process_result run_process(const std::vector<std::string>& argv,
                           std::chrono::milliseconds limit = std::chrono::seconds(60));

// The path of the flashline binary under test, set by the build.
std::string flashline_binary();

// The emulator command the build starts the programs it built with, when it cross-builds
// for another processor (no handler runs foreign binaries by themselves), before the
// program's path; empty in a native build.
const std::vector<std::string>& emulator();

// The command that starts flashline where the test does not start it itself (the
// simulator's run mode, a fork): the emulator, if any, and flashline's path.
std::vector<std::string> flashline_command();

// Upper bounds of wall time in the tests are multiplied by this: more than 1 where the
// programs run under emulation.
double time_scale();

// A file in a fresh temporary folder holding the given bytes; the folder goes when the
// object does.
class temp_file {
  public:
    explicit temp_file(const std::string& contents, const std::string& name = "image.hex");
    ~temp_file();
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
    const std::string& path() const {
        return path_;
    }
    const std::string& folder() const {
        return folder_;
    }

  private:
    std::string folder_;
    std::string path_;
};

// The whole of a file, empty when it cannot be read.
std::string read_file(const std::string& path);

} // namespace testing_support
