/*
 * Passes the command line to run and returns its result as the exit status.
 */
#include "driver/driver.hpp"

int main(int argc, char** argv) {
    return flashline::run(argc, argv);
}
