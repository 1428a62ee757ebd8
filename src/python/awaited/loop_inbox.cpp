/*
 * Implements the per-loop scheduler. A task woken during a LoopTurn on the loop's thread goes to
 * woken_here_ and runs when the outermost turn ends. Tasks and work from other threads go to
 * queues guarded by the mutex and wake the loop by writing to an eventfd, which the loop watches
 * with a reader that calls drain. The thread-local serving_inbox records which inbox the thread's
 * current turn serves. inbox_for makes the inbox on first use and keeps it on the loop as a
 * capsule attribute.
 */
#include "python/awaited/loop_inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

#include "python/awaited/loop_close_hook.h"
#include "python/convert/py_capsule.h"
#include "python/lifetime/method_guard.h"
#include "runtime/runtime.h"

namespace varn::python {
namespace {

// The inbox whose turn the current thread is in, or null; each LoopTurn saves and restores it, so
// turns nest.
thread_local LoopInbox* serving_inbox = nullptr;

PyObject* drain_inbox(PyObject* capsule, PyObject*) {
  return guarded([&]() -> PyObject* {
    capsule_value<InboxRef>(capsule)->drain();
    Py_RETURN_NONE;
  });
}

PyMethodDef drain_inbox_def = {"_varn_drain", drain_inbox, METH_NOARGS, nullptr};

}  // namespace

// Keeps the inbox served before this turn, so that a nested turn of the same inbox can be told
// apart from the outermost one.
LoopTurn::LoopTurn(LoopInbox& inbox) noexcept : inbox_(&inbox), outer_(std::exchange(serving_inbox, &inbox)) {}

LoopTurn::~LoopTurn() {
  // A turn nested inside a turn of the same inbox has outer_ equal to inbox_, so it leaves the
  // woken tasks for the outer turn to run.
  if (outer_ != inbox_) inbox_->run_woken_here();
  serving_inbox = outer_;
}

LoopInbox::~LoopInbox() {
  if (fd >= 0) ::close(fd);
}

const RuntimeClock& LoopInbox::clock() const noexcept { return SharedRuntime::global().clock(); }

bool LoopInbox::serving() const noexcept { return serving_inbox == this; }

void LoopInbox::schedule(std::shared_ptr<detail::TaskContext> task) {
  // Inside a turn on the loop's thread, no eventfd write is needed: the task is simply collected
  // and run when the turn ends.
  if (serving() && !closed()) {
    woken_here_.push_back(std::move(task));  // run at the end of this turn, here
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      tasks_.push_back(std::move(task));
      // signaled_ lets only the first wake of a burst write to the eventfd; drain clears it under
      // the same lock.
      if (!std::exchange(signaled_, true)) wake();
      return;
    }
  }
  // The loop is gone: the task runs on to its end on the workers.
  SharedRuntime::global().run_borrowed(std::move(task));
}

void LoopInbox::add_timer(detail::TimerEntry& entry) { SharedRuntime::global().add_borrowed_timer(entry); }

void LoopInbox::remove_timer(detail::TimerEntry& entry) noexcept {
  SharedRuntime::global().remove_borrowed_timer(entry);
}

bool LoopInbox::post(std::unique_ptr<LoopWork>& work) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  work_.push_back(std::move(work));
  if (!std::exchange(signaled_, true)) wake();
  return true;
}

void LoopInbox::wake() noexcept {
  // The value only needs to make the eventfd readable; the write's result is discarded.
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void LoopInbox::run_woken_here() noexcept {
  detail::ClockScope clock_scope(&clock());
  while (!woken_here_.empty()) {
    // Moved out before running, so tasks woken by these tasks collect in woken_here_ again and are
    // run by the next pass of the while loop; clear makes the moved-from vector surely empty.
    std::vector<std::shared_ptr<detail::TaskContext>> woken = std::move(woken_here_);
    woken_here_.clear();
    for (auto& task : woken) {
      // If the loop closed while earlier tasks of this pass ran, the rest go to the workers
      // instead of running here.
      if (closed()) {
        SharedRuntime::global().run_borrowed(std::move(task));
      } else {
        task->run();
      }
    }
  }
}

void LoopInbox::drain() {
  LoopTurn turn(*this);
  uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
  std::vector<std::shared_ptr<detail::TaskContext>> tasks;
  std::vector<std::unique_ptr<LoopWork>> work;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
    work.swap(work_);
    // Cleared together with the swap, so any schedule or post after this point writes to the
    // eventfd again.
    signaled_ = false;
  }
  // Work runs first. The tasks are then moved into woken_here_, and the LoopTurn's destructor runs
  // them when this drain returns.
  for (auto& item : work) item->run_on_loop();
  woken_here_.insert(woken_here_.end(), std::make_move_iterator(tasks.begin()), std::make_move_iterator(tasks.end()));
}

// Pushes at the head of an intrusive doubly linked list held through pending_head_; nothing is
// allocated.
void LoopInbox::list(PendingOnLoop& pending) noexcept {
  pending.prev_ = nullptr;
  pending.next_ = pending_head_;
  if (pending_head_ != nullptr) pending_head_->prev_ = &pending;
  pending_head_ = &pending;
  pending.listed_ = true;
}

void LoopInbox::unlist(PendingOnLoop& pending) noexcept {
  // Unlisting an entry that is not listed does nothing, so close and the owner may both unlist.
  if (!pending.listed_) return;
  if (pending.prev_ != nullptr) {
    pending.prev_->next_ = pending.next_;
  } else {
    pending_head_ = pending.next_;
  }
  if (pending.next_ != nullptr) pending.next_->prev_ = pending.prev_;
  pending.prev_ = pending.next_ = nullptr;
  pending.listed_ = false;
}

void LoopInbox::close() {
  // The turn makes serving() true while closing. Its end runs any tasks woken meanwhile, which by
  // then see closed() and go to the workers.
  LoopTurn turn(*this);
  std::vector<std::shared_ptr<detail::TaskContext>> tasks;
  std::vector<std::unique_ptr<LoopWork>> work;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    closed_flag_.store(true, std::memory_order_release);
    tasks.swap(tasks_);
    work.swap(work_);
  }
  work.clear();  // dropped unrun, here, with the lock held
  for (auto& task : tasks) SharedRuntime::global().run_borrowed(std::move(task));
  // The head is read again on each pass, and each entry is unlisted before loop_closed runs, so
  // loop_closed may unlist others or free itself.
  while (PendingOnLoop* pending = pending_head_) {
    unlist(*pending);
    pending->loop_closed();
  }
}

namespace {

// The loop's own Python code: a thread that CPython ends in it at the
// program's end meets this noexcept frame first (lifetime/program_end.h).
PyObject* loop_reader_call(PyObject* loop, const char* method, int fd, PyObject* callback) noexcept {
  // A null callback selects remove_reader's form, which takes only the fd.
  if (callback == nullptr) return PyObject_CallMethod(loop, method, "i", fd);
  return PyObject_CallMethod(loop, method, "iO", fd, callback);
}

}  // namespace

InboxRef inbox_for(PyObject* loop) {
  static PyObject* name = PyUnicode_InternFromString("_varn_inbox");
  if (name == nullptr) return nullptr;
  // An existing attribute means this loop was seen before: a valid capsule is its inbox, and any
  // other value (None after a refused setup) fails at once.
  if (PyRef found = PyRef::steal(PyObject_GetAttr(loop, name))) {
    if (PyCapsule_IsValid(found.get(), kCapsuleName<InboxRef>)) return capsule_value<InboxRef>(found.get());
    PyErr_SetString(PyExc_RuntimeError, "the event loop cannot take a reader for awaited calls");
    return nullptr;  // refused before
  }
  PyErr_Clear();
  auto inbox = std::make_shared<LoopInbox>();
  // Non-blocking, so drain's read never waits; close-on-exec, so programs run by exec do not
  // inherit the fd.
  inbox->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inbox->fd < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    return nullptr;
  }
  PyRef capsule = make_capsule(std::make_unique<InboxRef>(inbox));
  PyRef drain = capsule ? bound_function(&drain_inbox_def, capsule.get()) : PyRef();
  PyRef added = drain ? PyRef::steal(loop_reader_call(loop, "add_reader", inbox->fd, drain.get())) : PyRef();
  // The inbox is returned only when the reader, the close hook and the attribute are all in place.
  // The hook's lambda holds its own shared reference, so the inbox outlives the capsule for as
  // long as the hook is installed.
  if (added && install_close_hook(loop, [inbox] { inbox->close(); }) && PyObject_SetAttr(loop, name, capsule.get()) == 0) return inbox;
  // Remembered as refused, so that later calls on this loop fail fast.
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // The first error is fetched before cleaning up, since the clean-up calls may fail and clear
  // errors; it is restored before returning.
  PyErr_Fetch(&type, &value, &traceback);
  if (added) {
    PyRef removed = PyRef::steal(loop_reader_call(loop, "remove_reader", inbox->fd, nullptr));
    if (!removed) PyErr_Clear();
    remove_close_hook(loop);
  }
  if (PyObject_SetAttr(loop, name, Py_None) < 0) PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return nullptr;
}

}  // namespace varn::python
