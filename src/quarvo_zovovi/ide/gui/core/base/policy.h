// The library's internal bounds and tuning, beside the ones a host sets in ClientOptions: how
// much GUI work goes over in one hand-off, how much of a backlog is handed on per turn of the
// loop, how the reader reads, and when freed memory goes back to the system. Each bound is
// tested at its limit.
#pragma once

#include <chrono>
#include <cstddef>

namespace quarvo_zovovi::ide::gui::detail::policy {

// A batch of GUI work goes over at this many tasks or bytes of messages, burst or not.
inline constexpr std::size_t max_batch_tasks = 64;
inline constexpr std::size_t max_batch_bytes = 256 * 1024;
// Backlog frames handed on in one go before the loop's other work gets a turn.
inline constexpr std::size_t feed_slice = 256;
// A GUI queue or backlog this large is followed by giving freed memory back once it has
// drained: that much freed memory is worth returning.
inline constexpr std::size_t large_queue_bytes = std::size_t{4} << 20;
// How long after such a drain the memory goes back: the window frees what it built from the
// last messages (its console's batches) a few frames after it handled them. A drain within
// the wait starts it again.
inline constexpr std::chrono::milliseconds give_back_delay{500};
// Pongs waiting for the writer, in bytes, each counted with its queue entry's overhead (a few
// hundred pongs); a ping beyond them is answered by the last one instead.
inline constexpr std::size_t max_queued_pong_bytes = 64 * 1024;
inline constexpr std::size_t queued_pong_overhead = 64;
// A socket read asks for at least this much: a flood of small messages is read in few calls.
inline constexpr std::size_t read_chunk = 64 * 1024;
// A read buffer grown beyond this for a large message is let go once it is empty.
inline constexpr std::size_t kept_read_buffer = std::size_t{4} << 20;
// The backlog keeps frames in memory chunks of this size, and writes its spill file in blocks
// of this size (reading them back in blocks of at least this size).
inline constexpr std::size_t backlog_chunk = std::size_t{256} << 10;
inline constexpr std::size_t spill_block = std::size_t{1} << 20;
// The network thread keeps freed message blocks of up to this size, this many bytes in all,
// for the next messages.
inline constexpr std::size_t largest_cached_block = 512;
inline constexpr std::size_t max_cached_blocks_bytes = std::size_t{1} << 20;
// At process exit, how long network threads left behind by a timed-out join are waited for.
inline constexpr std::chrono::seconds left_behind_exit_wait{5};

}  // namespace quarvo_zovovi::ide::gui::detail::policy
