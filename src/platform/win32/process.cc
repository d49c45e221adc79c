/*
 * Starts a program on Windows, feeds it optional input and collects its output through overlapped
 * named pipes, then waits for it under a time limit and a stop signal and reports how it ended.
 * RunProcess checks and resolves the program path and builds a quoted command line and an optional
 * sorted environment block. It then creates the process suspended and puts it in a kill-on-close
 * job, so the whole tree the program starts can be ended together. One loop keeps a read and a
 * write pending on Transfer records, waits on their events together with the process and stop
 * handles, and keeps reading output for a short time after the program exits.
 */
#include "platform/process.h"

#include <algorithm>
#include <atomic>
#include <cwctype>

#include "platform/win32/win.h"

namespace tb::platform {
namespace {

using win32::UniqueHandle;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After the program has ended, its output is read for at most this long
// (a child it left behind may hold the pipe open).
constexpr milliseconds kOutputGrace{2000};
// Sets both pipe buffers and caps each write, so one WriteFile never asks for more than the pipe
// holds.
constexpr DWORD kPipeBuffer = 64 * 1024;

// Accepts drive paths such as "C:\tools\x.exe" or "C:/x" and paths that start with two separators;
// "C:x.exe" and "tools\x.exe" are relative and give false.
bool isAbsolute(const std::string& p) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  return (p.size() >= 3 && p[1] == ':' && sep(p[2])) || (p.size() >= 2 && sep(p[0]) && sep(p[1]));
}

// A bare program name looked up in PATH, as .exe or .com when it has no
// extension of its own.
Result<std::wstring> searchPath(const std::wstring& name) {
  // The first call returns the size needed including the terminating null, and the second returns
  // the length without it, so the resize drops that null; with PATH unset n is 0 and nothing is
  // found.
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(n, L'\0');
  if (n > 0) path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), n));
  const bool hasExt = name.find(L'.') != std::wstring::npos;
  size_t start = 0;
  // The "<=" lets the last entry be visited without a trailing ';', and empty entries such as
  // those from ";;" are skipped.
  while (start <= path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    for (const wchar_t* ext : {L"", L".exe", L".com"}) {
      // A name with a dot is tried only as it is, and one without a dot only with .exe and then
      // .com, e.g. "git" tries "dir\git.exe" and then "dir\git.com".
      if (hasExt != (*ext == L'\0')) continue;
      const std::wstring candidate = dir + name + ext;
      const DWORD a = ::GetFileAttributesW(candidate.c_str());
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0) return candidate;
    }
  }
  return win32::FromCode(ERROR_FILE_NOT_FOUND, "");
}

// A pipe whose server end (ours) is overlapped and whose client end (the
// program's) is inheritable.
Error makePipe(bool ourEndReads, UniqueHandle* ours, UniqueHandle* theirs) {
  // Process id, a per-process counter and the tick count keep names of concurrent calls apart;
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail rather than join an existing pipe of the
  // same name.
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\tarnbayd-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
  const DWORD dir = ourEndReads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND;
  ours->reset(::CreateNamedPipeW(name.c_str(), dir | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBuffer, kPipeBuffer,
                                 0, nullptr));
  if (!ours->valid()) return win32::LastError("pipe");
  // Only the client end gets inheritable attributes; our server end was created without any, so
  // the program does not inherit it.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  theirs->reset(::CreateFileW(name.c_str(), ourEndReads ? GENERIC_WRITE : GENERIC_READ, 0, &sa, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!theirs->valid()) return win32::LastError("pipe");
  return Error();
}

std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> vars;
  for (const std::string& e : env) {
    auto w = win32::Wide(e);
    if (w.ok() && !w->empty()) vars.push_back(std::move(*w));
  }
  // The system expects the block sorted by name, without regard to case.
  std::sort(vars.begin(), vars.end(), [](const std::wstring& a, const std::wstring& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](wchar_t x, wchar_t y) { return std::towupper(x) < std::towupper(y); });
  });
  std::wstring block;
  for (const std::wstring& v : vars) {
    block += v;
    block += L'\0';
  }
  // An empty list still gets two nulls, one empty string plus the terminator of the block.
  if (vars.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// One overlapped transfer on our end of a pipe.
struct Transfer {
  UniqueHandle pipe;
  // Manual-reset and initially unsignalled; an overlapped ReadFile or WriteFile resets it when it
  // starts, and the loop tests it with a zero wait.
  UniqueHandle event{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  OVERLAPPED ov{};
  bool pending = false;
};

DWORD remainingMs(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
  // Adds a millisecond so a wait does not end just short of the target, e.g. 1499.6 ms left
  // truncates to 1499 and gives 1500; waits are capped at 60 s, after which the loop simply checks
  // again.
  return left <= 0 ? 0 : static_cast<DWORD>(std::min<int64_t>(left + 1, 60'000));
}

}  // namespace

// Every end other than exited or signaled, such as a failed start, is described by the message of
// its error.
std::string ExitText(const ProcessEnd& end) {
  switch (end.how) {
    case ProcessEnd::How::kExited:
      return "exit status " + std::to_string(end.exit_code);
    case ProcessEnd::How::kSignaled:
      return "signal: " + std::to_string(end.signal);
    default:
      return end.error.message();
  }
}

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return env;
  // The block is a run of null-terminated strings ended by an empty one, so the loop stops at the
  // first empty string.
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
    // Entries beginning with "=" are the system's per-drive folders.
    if (*p != L'=') env.push_back(win32::Utf8(p));
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

ProcessEnd RunProcess(const ProcessSpec& p, OutputSink* out) {
  ProcessEnd end;
  const auto started = Clock::now();
  auto finish = [&](ProcessEnd e) {
    e.duration = Clock::now() - started;
    return e;
  };
  // Sets only the error of end and stamps the duration, leaving how as it was initialized.
  auto notStarted = [&](Error e) {
    end.error = e;
    return finish(end);
  };

  // A relative path would depend on the server's working folder.
  const bool bareName = p.search_path && p.program.find_first_of("/\\:") == std::string::npos;
  // A bare name counts only when search_path is set and it has no '/', '\\' or ':'; an embedded
  // null would cut the name short after conversion, so it is refused as well.
  if (p.program.empty() || (!isAbsolute(p.program) && !bareName) || p.program.find('\0') != std::string::npos) {
    return notStarted(
        Error::New(ErrorKind::kInvalidArgument, "starting " + p.program + ": program path is not absolute"));
  }
  auto wprogram = win32::Wide(p.program);
  if (!wprogram.ok()) return notStarted(wprogram.error().Wrap("starting " + p.program));
  std::wstring exe = *wprogram;
  if (bareName) {
    auto found = searchPath(exe);
    if (!found.ok()) return notStarted(Error::New(found.error().kind(), "starting " + p.program + ": " + found.error().message()));
    exe = *found;
  } else {
    // A missing program is reported as such, not as a failed start.
    const DWORD a = ::GetFileAttributesW(exe.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return notStarted(win32::LastError("starting " + p.program));
  }
  std::wstring cmdline;
  // The command line starts with the name as given, not the path found in PATH; exe is what is
  // actually started.
  win32::AppendQuoted(&cmdline, *wprogram);
  for (const std::string& a : p.args) {
    auto w = win32::Wide(a);
    if (!w.ok()) return notStarted(w.error().Wrap("starting " + p.program));
    cmdline += L' ';
    win32::AppendQuoted(&cmdline, *w);
  }

  Transfer outT, inT;
  UniqueHandle childOut, childIn;
  // This one pipe receives both the program's standard output and its standard error.
  if (Error e = makePipe(true, &outT.pipe, &childOut); !e.ok()) return notStarted(e.Wrap("starting " + p.program));
  if (p.input) {
    if (Error e = makePipe(false, &inT.pipe, &childIn); !e.ok()) return notStarted(e.Wrap("starting " + p.program));
  } else {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    // Without input the program reads NUL and sees end of input at once; the handle must be
    // inheritable to reach it.
    childIn.reset(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                nullptr));
    if (!childIn.valid()) return notStarted(win32::LastError("starting " + p.program));
  }

  // The whole tree the program starts lives in one job, killed together
  // and at the latest when the job's handle closes.
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return notStarted(win32::LastError("starting " + p.program));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // With this flag, closing job when RunProcess returns ends every process still in the job.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  // Only the program's three standard handles reach it.
  HANDLE inherit[2] = {childIn.get(), childOut.get()};
  // The first call only reports the size the list needs and the second fills a buffer of that
  // size; if either step fails, the list is dropped and the program inherits all of our
  // inheritable handles.
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  const bool haveAttrs = ::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                         ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                                     sizeof inherit, nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = childIn.get();
  si.StartupInfo.hStdOutput = childOut.get();
  si.StartupInfo.hStdError = childOut.get();
  if (haveAttrs) si.lpAttributeList = attrs;
  std::wstring envBlock;
  if (p.env) envBlock = environmentBlock(*p.env);
  PROCESS_INFORMATION pi{};
  // CREATE_SUSPENDED keeps the program from running, or starting children, until it is in the job.
  const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP |
                      (haveAttrs ? EXTENDED_STARTUPINFO_PRESENT : 0);
  // CreateProcessW may change the command-line buffer, so it gets writable storage.
  const BOOL created = ::CreateProcessW(exe.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags,
                                        p.env ? envBlock.data() : nullptr, nullptr, &si.StartupInfo, &pi);
  // Saved before DeleteProcThreadAttributeList and the handle resets can change the last error.
  const DWORD createErr = ::GetLastError();
  if (haveAttrs) ::DeleteProcThreadAttributeList(attrs);
  // With our copies of the program's ends closed, the read reports a broken pipe once the program
  // and any children holding those ends have closed them.
  childOut.reset();
  childIn.reset();
  if (!created) return notStarted(win32::FromCode(createErr, "starting " + p.program));
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  // The program has not run yet; it is ended and waited for so that it does not outlive the call
  // outside the job.
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    Error e = win32::LastError("starting " + p.program);
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    return notStarted(e);
  }
  ::ResumeThread(thread.get());
  thread.reset();

  const auto deadline = started + p.limit;
  bool exited = false;
  std::optional<ProcessEnd::How> killedAs;
  Clock::time_point graceEnd{};
  // Ending the job rather than the process also ends the program's children, and the exit code 1
  // is what the check after the loop relies on.
  auto killTree = [&](ProcessEnd::How why) {
    killedAs = why;
    ::TerminateJobObject(job.get(), 1);
  };

  size_t written = 0;
  // Empty input closes our end at once, so the program sees end of input.
  if (p.input && p.input->empty()) inT.pipe.reset();
  // One buffer serves both the overlapped read and out->Write; it must stay untouched while a read
  // is pending.
  char buf[16 * 1024];
  bool outOpen = true;

  // Keeps reading while reads complete at once, passing each chunk to out, until one is left
  // pending or the pipe fails.
  auto startRead = [&] {
    while (outOpen && !outT.pending) {
      outT.ov = OVERLAPPED{};
      outT.ov.hEvent = outT.event.get();
      DWORD got = 0;
      if (::ReadFile(outT.pipe.get(), buf, sizeof buf, &got, &outT.ov)) {
        if (got == 0) continue;
        out->Write(std::string_view(buf, got));
        continue;
      }
      const DWORD err = ::GetLastError();
      if (err == ERROR_IO_PENDING) {
        outT.pending = true;
      } else {
        outOpen = false;  // broken pipe: every writer is gone
      }
    }
  };
  // Writes at most kPipeBuffer bytes from offset written; once all of the input is written,
  // closing our end gives the program end of input.
  auto startWrite = [&] {
    if (!inT.pipe.valid() || inT.pending) return;
    const std::string& data = *p.input;
    inT.ov = OVERLAPPED{};
    inT.ov.hEvent = inT.event.get();
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - written, kPipeBuffer));
    DWORD put = 0;
    if (::WriteFile(inT.pipe.get(), data.data() + written, chunk, &put, &inT.ov)) {
      written += put;
      if (written == data.size()) inT.pipe.reset();
      return;
    }
    if (::GetLastError() == ERROR_IO_PENDING) {
      inT.pending = true;
    } else {
      inT.pipe.reset();  // the program closed its input
    }
  };
  // Waits for the cancelled transfer to finish, because its OVERLAPPED and buffer live in this
  // stack frame and the system may still write to them.
  auto cancel = [](Transfer& t) {
    if (!t.pending) return;
    ::CancelIoEx(t.pipe.get(), &t.ov);
    DWORD n = 0;
    ::GetOverlappedResult(t.pipe.get(), &t.ov, &n, TRUE);
    t.pending = false;
  };

  startRead();
  startWrite();
  for (;;) {
    // After the program exits, input stops and output is read until the pipe breaks or
    // kOutputGrace passes, whichever comes first.
    if (!exited && ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
      exited = true;
      graceEnd = Clock::now() + kOutputGrace;
      cancel(inT);
      inT.pipe.reset();
    }
    if (exited && (!outOpen || Clock::now() >= graceEnd)) break;
    // killedAs makes each kill happen once and disables the deadline and stop checks afterwards.
    if (!exited && !killedAs && Clock::now() >= deadline) killTree(ProcessEnd::How::kTimedOut);
    if (!exited && !killedAs && p.stop != nullptr && p.stop->Raised()) killTree(ProcessEnd::How::kStopped);

    HANDLE waits[4];
    DWORD n = 0;
    if (outT.pending) waits[n++] = outT.event.get();
    if (inT.pending) waits[n++] = inT.event.get();
    if (!exited) waits[n++] = process.get();
    if (!exited && !killedAs && p.stop != nullptr && p.stop->Valid()) waits[n++] = p.stop->native();
    // After a kill the loop waits in one-second steps for the process to end; otherwise it waits
    // up to the deadline or the end of the grace period.
    const DWORD timeout = exited ? remainingMs(graceEnd) : (killedAs ? 1000 : remainingMs(deadline));
    // WaitForMultipleObjects needs at least one handle, so with none a short sleep keeps the loop
    // checking the clock.
    if (n == 0) {
      ::Sleep(std::min<DWORD>(timeout, 50));
      continue;
    }
    const DWORD r = ::WaitForMultipleObjects(n, waits, FALSE, timeout);
    if (r == WAIT_FAILED) break;

    // The wait's result names only one signalled handle, so each event is tested on its own with a
    // zero wait.
    if (outT.pending && ::WaitForSingleObject(outT.event.get(), 0) == WAIT_OBJECT_0) {
      DWORD got = 0;
      outT.pending = false;
      if (::GetOverlappedResult(outT.pipe.get(), &outT.ov, &got, FALSE)) {
        if (got > 0) out->Write(std::string_view(buf, got));
        startRead();
      } else {
        outOpen = false;
      }
    }
    if (inT.pending && ::WaitForSingleObject(inT.event.get(), 0) == WAIT_OBJECT_0) {
      DWORD put = 0;
      inT.pending = false;
      if (::GetOverlappedResult(inT.pipe.get(), &inT.ov, &put, FALSE)) {
        written += put;
        if (written == p.input->size()) inT.pipe.reset();
      } else {
        inT.pipe.reset();
      }
      startWrite();
    }
  }
  cancel(outT);
  cancel(inT);
  if (!exited) {
    // Only reached when the wait itself failed: end the program.
    if (!killedAs) killTree(ProcessEnd::How::kStopped);
    ::WaitForSingleObject(process.get(), INFINITE);
  }

  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  // A tree ended by TerminateJobObject leaves code 1, so e.g. a deadline kill is reported as
  // kTimedOut, with exit_code left as initialized.
  if (killedAs && code != 0) {
    // A program that still managed a clean exit succeeded; any other end
    // after our kill is the kill's.
    end.how = *killedAs;
  } else {
    end.how = ProcessEnd::How::kExited;
    end.exit_code = static_cast<int>(code);
  }
  return finish(end);
}

}  // namespace tb::platform
