// The one translation unit of console-sim that compiles Asio and Beast; the
// other files include them with separate compilation on.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
