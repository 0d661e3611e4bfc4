/*
 * Runs the port listing on the standard streams and returns its exit status.
 */
#include "ports/ports.hpp"

int main(int argc, char** argv) {
    return flashline::run_ports(argc, argv, stdout, stderr);
}
