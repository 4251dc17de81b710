// Asio's own functions (the scheduler, the epoll reactor, the descriptor and socket operations, the
// error categories), compiled here once for the whole program: every target linked with vmkiln_lib
// is built with ASIO_SEPARATE_COMPILATION, so that the files that include Asio compile only its
// templates and call these.
#include <asio/impl/src.hpp>
