// The operating-system layer: the one place in the program that calls the
// operating system. Every unit above it speaks these headers' types and
// includes no system header of its own.
//
//   console.h   stop requests: Ctrl+C in a console, the service manager's
//               stop (SIGINT/SIGTERM on POSIX)
//   fdbudget.h  the process's descriptor table shared out between client
//               work and the rest of the process; the descriptor limit
//   handle.h    the system's handle types, passed between units
//   fs.h        the shared folder's files: handles opened below a folder
//               held open, read/write at an offset, stat, listings in
//               batches, rename without replace, modes, times, disk space
//   folders.h   well-known folders (the user's configuration folder) and
//               the current folder
//   memory.h    the allocator's settings and the return of free memory
//   password.h  bcrypt hashing and checking of passwords
//   per_thread.h one object per thread, destroyed when the thread ends
//   process.h   one launcher for every program the server starts
//   procstats.h the program's own memory, open handles, threads, CPU time
//               and start time
//   random.h    the system's cryptographic random generator
//   service.h   the system's service manager (systemd on Linux)
//   socket.h    TCP sockets with deadlines, and the file-to-socket copy
//   thread.h    threads with a chosen (small) stack
//   time.h      the local time zone's offset
//   waker.h     a signal one thread raises and another waits on
//   word_wait.h sleeping on a 32-bit word until another thread changes it
//
// Each header is implemented once per system: posix/ on Linux, win32/ on
// Windows; CMake builds one of them. What is the same on both systems is
// written once here, on top of those (file.cc, fs.cc, password.cc,
// socket.cc).
//
// Rules for code that must build for both systems (here and above):
// - No std::atomic wait/notify, nor what the library builds on them:
//   <semaphore>, <barrier>, <latch>, std::jthread, std::stop_token's
//   callbacks (condition_variable_any waits with a stop token). MinGW's
//   library (GCC 12) loses wake-ups in them, so a waiter can sleep for
//   good. Use std::mutex with std::condition_variable, or word_wait.h.
// - No <format>: GCC 12 does not have it.
// - Paths are UTF-8 std::string everywhere above this layer; wide paths
//   exist only inside win32/.
// - No thread_local object whose type has a destructor: MinGW frees its
//   storage before the destructor runs. Use PerThread (per_thread.h).
#ifndef TB_PLATFORM_PLATFORM_H_
#define TB_PLATFORM_PLATFORM_H_
#endif  // TB_PLATFORM_PLATFORM_H_
