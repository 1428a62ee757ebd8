// The docstrings of VarnCore and its members, in one place: what
// help(varn_core.VarnCore) shows. Each method's text starts with its
// signature line and "--" (from which the interpreter takes the text
// signature), then says its arguments, result and errors in the words of
// the reference in docs/, which gives the details.
#pragma once

namespace varn::python::doc {

// The type's own docstring. Its signature line has no $self, so the text signature is the
// constructor's, as inspect.signature(VarnCore) shows it. Adjacent literals join at compile time
// into one string, so only the \n escapes break lines in help(), not the source layout.
inline constexpr const char* kVarnCore =
    "VarnCore(paused=False, journal_path=None)\n--\n\n"
    "A native core handle: the resilience engine with its policy, per-target counters and live event feed, an "
    "optional journal for durable flows, and the handle's own clock.\n\n"
    "Arguments:\n"
    "  paused: when True, the handle's clock stands still except for advance_clock() and the waits of its "
    "synchronous calls, which then take no real time (for tests).\n"
    "  journal_path: the path of an SQLite journal file (its missing directories are created); None or \"\" "
    "for none. configure() can attach a journal later.\n\n"
    "Raises VarnCoreError VARN-E040 when the journal cannot be opened.\n\n"
    "One synchronous call runs at a time per handle (threads queue; use a handle per thread or execute_async for "
    "parallel calls; its rate limits, breakers and cache are its own); while a flow is open every call on the "
    "handle is a step of it. During the interpreter's shutdown (a __del__, a finaliser), a method that would "
    "wait for a handle held by a thread the program's end stopped raises VarnCoreError VARN-E040 instead. The "
    "reference is in the docs/ folder of the source tree (docs/README.md).";

// $self in a signature line marks the bound parameter, which the interpreter drops from the text
// signature, so inspect shows configure(policy). The same holds for every method text below that
// begins with $self.
inline constexpr const char* kConfigure =
    "configure($self, policy)\n--\n\n"
    "Replace the handle's policy as a whole.\n\n"
    "Arguments:\n"
    "  policy: a dict with the sections defaults, target, flows, journal and telemetry (docs/policy.md).\n\n"
    "Returns None. Later calls use the new policy; calls already running keep theirs. A policy that names a "
    "journal (\"file:PATH\" or \"postgres://...\") attaches it.\n\n"
    "Raises VarnCoreError VARN-E001 \"policy invalid at PATH: REASON\" for the first fault, or \"policy not "
    "decodable: REASON\" for an object that is not JSON-like; VARN-E040 when the policy's journal cannot be "
    "opened. A refused policy changes nothing.";

// The outcome keys listed follow the order outcome_dict.cpp builds its templates in: v, result,
// then payload or error, attempts through trace_id, and replayed last only for a flow step. The
// error dict's keys likewise run code, class, http_status, message, original.
inline constexpr const char* kExecute =
    "execute($self, request, effect, idempotency_key=None)\n--\n\n"
    "Run one intercepted call on this thread through the cache, rate limit, breaker, retried attempts and "
    "polling of its target's policy.\n\n"
    "Arguments:\n"
    "  request: the envelope {\"v\": 1, \"target\", \"op\", \"idempotent\", \"args_hash\"}.\n"
    "  effect: effect(attempt) performs one attempt (attempt counts from 1) and returns {\"status\": \"ok\", "
    "\"payload\": ...} or {\"status\": \"error\", \"class\": \"conn\"|\"timeout\"|\"http\"|\"cancelled\"|"
    "\"other\", \"http_status\", \"retry_after_ms\", \"message\", \"original\"}.\n"
    "  idempotency_key: inside a flow, the key the call sends, stored with its step.\n\n"
    "Returns the outcome dict: v, result (\"ok\" or \"error\"), payload or error {code, class, http_status, "
    "message, original}, attempts, from_cache, waits_ms, throttled, throttle_wait_ms, breaker, trace_id, and "
    "replayed while a flow is open.\n\n"
    "Raises VarnCoreError VARN-E003 when the envelope cannot be read; VARN-E040 when called on an event loop's "
    "thread while an awaited step of the open flow runs there, or in a forked child for a flow step its parent "
    "began. The call's own failure is never raised: it is the outcome's error (VARN-E004, E010, E012, E014, "
    "E015, E016; in a flow also E030, E031 and E040).";

// Of all these texts only this one names VARN-E011, the timeout cut-off of an awaited attempt,
// beyond the errors execute() lists. asyncio.create_task takes coroutines only, which is why a
// Future cannot be passed to it.
inline constexpr const char* kExecuteAsync =
    "execute_async($self, request, effect, idempotency_key=None)\n--\n\n"
    "Start one intercepted call and return an asyncio Future of its outcome; call it from a coroutine with the "
    "event loop running. The call's layers run on the loop's thread: effect(attempt) is called there "
    "and must return an awaitable of the attempt's result, which runs there as a task of its own; its first "
    "step runs at once on the standard asyncio loop without a task factory, else (uvloop, a task factory) in "
    "the loop's next turn. Only a real wait (backoff, throttle, poll, the attempt's deadline) leaves the loop, "
    "and the journal work of a flow step or a persistent cache runs on the core's worker threads. The policy "
    "timeout bounds each attempt of an idempotent awaited call, counted from the task's first step: a cut-off "
    "attempt's task is abandoned, not cancelled (bound the work inside the effect with asyncio.timeout to "
    "cancel it).\n\n"
    "Arguments: as execute().\n\n"
    "Returns an asyncio.Future of the outcome dict of execute(), not a coroutine: await it or pass it to gather, "
    "wait_for or ensure_future (asyncio.create_task refuses it).\n\n"
    "Raises VarnCoreError VARN-E003 from the call itself, before any Future exists, when the envelope cannot "
    "be read; the call's own failure is the outcome's error (as for execute(), and VARN-E011 when the call "
    "ended on an attempt the timeout cut off).";

// The per-target fields are listed in ascending name order, from attempts and breaker_opens
// through to throttled, matching the key order the report gives its targets in.
inline constexpr const char* kReport =
    "report($self)\n--\n\n"
    "The handle's counters.\n\n"
    "Returns {\"v\": 1, \"clock_ms\": the handle's clock, \"targets\": {target key: {attempts, breaker_opens, "
    "breaker_state, cache_hits, calls, failures, retries, successes, throttled}}}, targets in key order. Waits "
    "for a synchronous call of another thread to finish.\n\n"
    "Raises nothing of its own.";

// The 5 second bound keeps the wait finite: a feed that has fallen behind still lets the call
// return None after that time, with later events not yet written.
inline constexpr const char* kFlushEvents =
    "flush_events($self)\n--\n\n"
    "Wait, at most 5 seconds, until every event emitted so far is written to the live event feed's file.\n\n"
    "Returns None (at once when the handle has no feed).\n\n"
    "Raises nothing of its own.";

// ms counts whole milliseconds: advancing a paused handle by 1500 moves the clock_ms that report()
// gives forward by 1500.
inline constexpr const char* kAdvanceClock =
    "advance_clock($self, ms)\n--\n\n"
    "Move the clock of a paused=True handle forward.\n\n"
    "Arguments:\n"
    "  ms: whole milliseconds, 0 or more.\n\n"
    "Returns None.\n\n"
    "Raises VarnCoreError VARN-E040 on a handle that runs on the real clock.";

// The flow id joins the three identity parts with "#": entrypoint "checkout", args_hash "ab12" and
// explicit_key "k" give "checkout#ab12#k". A lease_ms of None stands for 30000 milliseconds.
inline constexpr const char* kEnterFlow =
    "enter_flow($self, entrypoint, args_hash, code_hash=None, explicit_key=None, lease_ms=None)\n--\n\n"
    "Begin or resume the durable flow of (entrypoint, args_hash, explicit_key) in the journal and make it the "
    "handle's open flow (a flow open before is left running, not completed). While it is open every call, "
    "journal_time and journal_random on the handle is a recorded step. Synchronous: the journal work and the "
    "wait for the handle's flow block the calling thread; in a coroutine, call it with asyncio.to_thread.\n\n"
    "Arguments:\n"
    "  entrypoint, args_hash: the flow's identity; its id is \"entrypoint#args_hash#explicit_key\".\n"
    "  code_hash: a digest of the program's code; a change makes a divergence a warning.\n"
    "  explicit_key: an optional third part of the identity.\n"
    "  lease_ms: the lease renewed while the flow is open (30 s when None); after a crash, another process "
    "waits that long for the flow (VARN-E030 until the lease lapses).\n\n"
    "Returns {\"flow_id\", \"replay\", \"status\"}: status is the flow's status at entry (\"running\", "
    "\"failed\" or \"completed\"); replay is True for a completed flow, then served from the journal only.\n\n"
    "Raises VarnCoreError VARN-E030 when another process holds the flow's lease or another live handle of this "
    "process has the flow open, VARN-E032 when the flow is dead "
    "(its fourth unfinished entry marks it so), VARN-E040 without a journal, when the journal fails, or when "
    "called from inside an effect.";

// A worked rerun: take a failed flow whose first step finished ok, whose second failed and whose
// third never ran. The next run replays the first, replays the second as VARN-E015, and runs only
// the third live.
inline constexpr const char* kExitFlow =
    "exit_flow($self, status)\n--\n\n"
    "Close the open flow and stamp its status in the journal. Synchronous, as enter_flow: in a coroutine, call "
    "it with asyncio.to_thread.\n\n"
    "Arguments:\n"
    "  status: \"completed\" or \"failed\". The next enter_flow of a failed flow runs it again, but every "
    "step it recorded as finished is replayed from the journal, a failed step as failed (VARN-E015 \"replayed "
    "failed step\"); only steps it never finished run live. To try a failed step again, enter the flow under "
    "a new explicit_key.\n\n"
    "Returns None, also when no flow is open.\n\n"
    "Raises VarnCoreError VARN-E030 when another holder has taken the flow over, VARN-E032 when another entry "
    "marked it dead meanwhile (it stays dead), VARN-E040 for any other status, "
    "when the journal fails, or when called from inside an effect. The flow is closed on the handle either way.";

// The step_key form described: target "billing" with args_hash "ab12" gives "billing#ab12", and
// without an args_hash "billing#-".
inline constexpr const char* kRecordedIdempotencyKey =
    "recorded_idempotency_key($self, step_key)\n--\n\n"
    "The idempotency key that an interrupted run recorded for the open flow's next step, so that the resumed "
    "call sends it again. Call it just before the call it serves. Synchronous, as enter_flow: in a coroutine, "
    "call it with asyncio.to_thread.\n\n"
    "Arguments:\n"
    "  step_key: the call's step key: its target, \"#\", and its args_hash (\"-\" when it has none).\n\n"
    "Returns the key as a str, or None (no flow open, nothing recorded under that key, or the step finished).\n\n"
    "Raises nothing of its own.";

// The statuses here add "dead" to the three that enter_flow reports at entry. A dead flow is the
// one enter_flow refuses with VARN-E032.
inline constexpr const char* kFlowsByEntrypoint =
    "flows_by_entrypoint($self, entrypoint)\n--\n\n"
    "The journal's flows of an entry point, oldest first.\n\n"
    "Arguments:\n"
    "  entrypoint: the entry point given to enter_flow.\n\n"
    "Returns a list of dicts with args_hash, code_hash, created_at, entrypoint, flow_id, status (\"running\", "
    "\"completed\", \"failed\" or \"dead\") and updated_at.\n\n"
    "Raises VarnCoreError VARN-E040 without a journal or when the journal cannot be read.";

// A step's statuses (ok, error, running) are not a flow's (running, completed, failed, dead). The
// list is ordered by sequence, not by started_at.
inline constexpr const char* kStepsForFlow =
    "steps_for_flow($self, flow_id)\n--\n\n"
    "The journal's steps of a flow, in sequence order.\n\n"
    "Arguments:\n"
    "  flow_id: the flow's id, as enter_flow returned it.\n\n"
    "Returns a list of dicts with attempt, ended_at, kind (\"effect\", \"time\", \"random\", \"marker\"), "
    "payload (decoded, or None), started_at, status (\"ok\", \"error\", \"running\") and step_key.\n\n"
    "Raises VarnCoreError VARN-E040 without a journal or when the journal cannot be read.";

// Default ports are the usual ones: scheme "https" with port None counts as 443, "http" as 80. The
// four choices are tried in the order written, so a known LLM host resolves to its "llm:" key even
// when the policy also has the host as a key.
inline constexpr const char* kResolveTarget =
    "resolve_target($self, method, host, scheme=None, port=None, path=None)\n--\n\n"
    "The policy target key of an outbound request under the current policy: \"llm:PROVIDER\" for a known LLM "
    "host, the host when the policy has it as a key, else the most specific matching pattern key, else the "
    "host unchanged.\n\n"
    "Arguments:\n"
    "  method: the HTTP method (\"\" counts as GET); host: the request's host.\n"
    "  scheme: \"https\" or \"http\" gives the default port when port is None.\n"
    "  port: the request's port, 0 to 65535; path: the request's path (\"/\" when None).\n\n"
    "Returns the key as a str.\n\n"
    "Raises nothing of its own (OverflowError for a port outside 0 to 65535).";

// Lookup stops at the first layer that sets the key. For "llm:x" without its own timeout,
// defaults.llm's timeout is taken before defaults.outbound's; a target without the "llm:" prefix
// skips defaults.llm.
inline constexpr const char* kLayer =
    "layer($self, target, key)\n--\n\n"
    "A field of a target's policy as written in the document, looked up in the target's own entry, then "
    "defaults.llm (for \"llm:\" keys), then defaults.outbound.\n\n"
    "Arguments:\n"
    "  target: a target key; key: a field of a target policy, such as \"timeout\" or \"retry\".\n\n"
    "Returns the value (durations stay texts), or None when no layer sets it.\n\n"
    "Raises nothing of its own.";

// The signature line has no $self, as fits a static method, which has no bound first parameter.
inline constexpr const char* kKnownLlmHosts =
    "known_llm_hosts()\n--\n\n"
    "The LLM API hosts that resolve_target maps to \"llm:PROVIDER\" keys. A static method.\n\n"
    "Returns a list of (host, provider) tuples.\n\n"
    "Raises nothing of its own.";

// Worked case: a first run of journal_time("t", 1000) records and returns 1000. The replay calls
// journal_time("t", 5000) and still gets 1000, so code reading the time sees what it saw before.
inline constexpr const char* kJournalTime =
    "journal_time($self, key, now_ms)\n--\n\n"
    "Record a clock read of the open flow under key, or give back the recorded one when the flow is replayed. "
    "Called from inside an effect, it returns now_ms unrecorded.\n\n"
    "Arguments:\n"
    "  key: the value step's key.\n"
    "  now_ms: the live time in milliseconds.\n\n"
    "Returns the time as an int: now_ms on a first run, the recorded value on a replay.\n\n"
    "Raises VarnCoreError VARN-E040 when no flow is open, VARN-E031 when the flow recorded another step here "
    "(under the default on_nondeterminism) or a completed flow never recorded it.";

// The same recording rule as journal_time: a first run with data [1, 2] returns those two bytes
// and records them, and a replay returns the recorded bytes whatever data it is given.
inline constexpr const char* kJournalRandom =
    "journal_random($self, key, data)\n--\n\n"
    "Record random bytes of the open flow under key, or give back the recorded ones when the flow is replayed. "
    "Called from inside an effect, it returns data unrecorded.\n\n"
    "Arguments:\n"
    "  key: the value step's key.\n"
    "  data: the live bytes (bytes, bytearray, or integers 0 to 255).\n\n"
    "Returns bytes: data on a first run, the recorded bytes on a replay.\n\n"
    "Raises VarnCoreError VARN-E040 when no flow is open, VARN-E031 as journal_time does.";

// No signature line and no "--": this text documents an attribute, not a method, so the
// interpreter takes no text signature from it.
inline constexpr const char* kPersistent =
    "Whether a persistent journal is attached. The front end reads it to decide whether its LLM development "
    "cache gets the persistent scope (replay across runs). False for an in-memory core; live: a configure whose "
    "policy carries a `journal` location attaches one after the fact.";

}  // namespace varn::python::doc
