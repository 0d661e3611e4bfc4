// The part of the port layer that is the same on every system: the port's name. The
// driver sets it, the port layer opens it and the messages show it; a stand-in for the
// port layer (the tests', the fuzz targets') finds it here as the real one does.
#include "serial/port.hpp"

namespace flashline {

const char* port_name = "";

} // namespace flashline
