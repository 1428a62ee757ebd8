// The writer of the live feed: one thread per sink, named "varn-events", that
// owns the feed file and turns the channel's messages into lines.
//
// The loop is clean (waiting for a message) or dirty (its buffer holds lines
// not yet handed to the file). While dirty it polls the channel and flushes as
// soon as the queue runs dry, so a burst costs few writes and a quiet feed
// reaches the file promptly. Write and flush errors are swallowed: the event
// is lost and the writer goes on. It never calls into Python.
#pragma once

#include <expected>
#include <system_error>
#include <thread>

#include "engine/events/buffered_file_writer.h"
#include "engine/events/event_channel.h"

namespace varn {

// Runs until a Shutdown message or the closed channel; flushes at the end.
// Does not close the file.
void event_writer_loop(EventReceiver& receiver, BufferedFileWriter& out);

// The thread body: the loop, then the file is closed and the receiving end
// released (which drops anything still queued). Never throws.
void event_writer_thread(EventReceiver receiver, BufferedFileWriter out) noexcept;

struct EventWriter {
  EventSender sender;
  std::thread thread;
};

// Creates the channel and starts the writer thread on `out`; fails only when
// the thread cannot be started (the writer and its file are then closed).
std::expected<EventWriter, std::error_code> spawn_event_writer(BufferedFileWriter out);

}  // namespace varn
