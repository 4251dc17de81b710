/*
 * Instantiates asio's awaitable || once for each operand pair that loop.h declares extern
 * template. The two lists must match: a form declared there but absent here can leave its callers
 * without a definition at link time.
 */
#include "base/loop.h"

// The alternatives loop.h declares, compiled here for every file that waits on them.
namespace asio::experimental::awaitable_operators {
template awaitable<std::variant<std::monostate, std::monostate>, any_io_executor>
operator||(awaitable<void, any_io_executor>, awaitable<void, any_io_executor>);
// a || b || c groups from the left, so the left operand is already a variant; asio flattens the
// result, and index() 2 means c finished first.
template awaitable<std::variant<std::monostate, std::monostate, std::monostate>, any_io_executor>
operator||(awaitable<std::variant<std::monostate, std::monostate>, any_io_executor>, awaitable<void, any_io_executor>);
template awaitable<std::variant<std::monostate, std::monostate, std::monostate, std::monostate>, any_io_executor>
operator||(awaitable<std::variant<std::monostate, std::monostate, std::monostate>, any_io_executor>, awaitable<void, any_io_executor>);
template awaitable<std::variant<std::size_t, std::monostate>, any_io_executor>
operator||(awaitable<std::size_t, any_io_executor>, awaitable<void, any_io_executor>);
// A Status holding an error is still a normal return, so it wins and cancels the other side; only
// an exception counts as failure.
template awaitable<std::variant<vmkiln::base::Status, std::monostate>, any_io_executor>
operator||(awaitable<vmkiln::base::Status, any_io_executor>, awaitable<void, any_io_executor>);
}  // namespace asio::experimental::awaitable_operators
