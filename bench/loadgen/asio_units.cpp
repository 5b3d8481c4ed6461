// Asio, Asio SSL and Beast compiled once for the load generator. It keeps its own copy rather
// than ferry_core's, so the instrument builds even while the product does not.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
