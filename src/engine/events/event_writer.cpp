#include "engine/events/event_writer.h"

#include <pthread.h>

#include <string>

#include "support/forced_unwind.h"

namespace varn {
namespace {

// Writes one event's line; a failed write drops the event.
bool write_event(const EventRecord& record, std::string& line, BufferedFileWriter& out) {
  try {
    line.clear();
    append_event_line(line, record);
  } catch (const std::exception&) {
    return false;  // out of memory while formatting: the event is lost
  }
  return !out.write_all(line);
}

}  // namespace

void event_writer_loop(EventReceiver& receiver, BufferedFileWriter& out) {
  std::string line;  // reused for every event
  line.reserve(256);
  bool dirty = false;
  for (;;) {
    SinkMessage* message = nullptr;
    if (!dirty) {
      message = receiver.recv();
      if (message == nullptr) break;  // closed
    } else {
      const auto status = receiver.try_recv(message);
      if (status == EventReceiver::TryRecv::closed) break;
      if (status == EventReceiver::TryRecv::empty) {
        (void)out.flush();
        dirty = false;
        continue;
      }
    }
    if (auto* record = std::get_if<EventRecord>(message)) {
      if (write_event(*record, line, out)) dirty = true;
    } else if (auto* flush = std::get_if<FlushRequest>(message)) {
      (void)out.flush();
      // A flusher that stopped waiting still leaves the promise answerable.
      flush->ack.set_value();
      dirty = false;
    } else {
      break;  // Shutdown
    }
  }
  (void)out.flush();
}

void event_writer_thread(EventReceiver receiver, BufferedFileWriter out) noexcept {
  try {
    event_writer_loop(receiver, out);
  } catch (const abi::__forced_unwind&) {
    std::terminate();  // a thread ended mid-stack: never kept (this frame is noexcept)
  } catch (...) {
    // The sink treats a writer that ended early as gone: emits are dropped and
    // flushes return at once once the receiving end is released below.
  }
  out.close();
  // `receiver` is released when this frame ends.
}

std::expected<EventWriter, std::error_code> spawn_event_writer(BufferedFileWriter out) {
  auto [sender, receiver] = make_event_channel();
  std::thread thread;
  try {
    thread = std::thread(event_writer_thread, std::move(receiver), std::move(out));
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
  // Named from here, not from inside, so the name is in place when this returns.
  (void)pthread_setname_np(thread.native_handle(), "varn-events");
  return EventWriter{std::move(sender), std::move(thread)};
}

}  // namespace varn
