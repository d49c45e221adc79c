// The one translation unit that compiles the networking libraries' own
// code, so that the server's file includes only declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
