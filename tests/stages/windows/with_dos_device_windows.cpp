// with_dos_device NAME TARGET PROGRAM [ARGUMENT...]: defines the DOS device NAME as the
// raw target TARGET, as any program may, then runs PROGRAM with the arguments and ends
// with its exit status, the definition taken back.
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: with_dos_device NAME TARGET PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    if (DefineDosDeviceA(DDD_RAW_TARGET_PATH, argv[1], argv[2]) == 0) {
        std::fprintf(stderr, "with_dos_device: DefineDosDevice failed: %lu\n", GetLastError());
        return 2;
    }
    // The arguments hold no quotes or spaces of their own here: each is put in quotes.
    std::string command;
    for (int i = 3; i < argc; ++i) {
        command += (i > 3 ? " \"" : "\"") + std::string(argv[i]) + "\"";
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &process) == 0) {
        std::fprintf(stderr, "with_dos_device: cannot start %s: %lu\n", argv[3], GetLastError());
        return 2;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 2;
    GetExitCodeProcess(process.hProcess, &status);
    // The system keeps a definition until it is taken back.
    DefineDosDeviceA(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE,
                     argv[1], argv[2]);
    return static_cast<int>(status);
}
