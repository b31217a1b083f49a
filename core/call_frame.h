// The frame of every exported function, written once.
//
// An exported function checks its plain arguments first and returns -196
// (or the number its contract names) for a bad one, before any lookup. Then
// it calls one of these frames with its body:
//
//   return ServiceCall(service, [&](ServiceRecord& call) { ...; return 1; });
//   return FileCall(handle, [&](ServiceRecord& call) { ...; return 1; });
//
// The frame looks the service or handle up (not found: -183 for a service,
// -184 for a handle; a stored ownership error: its complement), sets
// callError to 0, makes the service's temporaries current and releases those
// of the previous call, and runs the body. A body returns its success value
// (1, or the non-negative value of its contract) and reports failures by
// raising (RaiseError); it never returns a negative code itself. A body of
// a lookup may instead return OrMiss<int>: a miss (not found, end of file)
// then ends the call exactly as raising its number would, without the cost
// of unwinding.
//
// End of the file work: after the body, while the call still owns its files,
// every local keyed file that the call worked on (currentFile, secondFile)
// and that is not held exclusively gets the store's end of call: its dirty
// blocks and changed header are written and its header lock is released, so
// that no other process waits longer than one call of this one. A file held
// exclusively keeps its lock and its cached changes.
//
// Normal end: the end of the file work (a failure of it ends the call as a
// raise does), then the call is released (ReleaseCall); an error of the
// release is returned as its complement, else the body's value.
//
// Failure: whatever the body raises unwinds its own guards first (OnFailure
// and destructors, innermost first), then the frame ends the file work
// (ignoring its own failures: the first error is the call's), releases the library
// mutexes the call holds (handleTableHold, openListHold), hands on the file
// ownership the call holds (an error of that replaces the call's error),
// clears inCall and returns the complement of the error number. std::bad_alloc
// returns -34, any other exception -121. Nothing escapes a frame.
#pragma once

#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/or_miss.h"
#include "core/lookup.h"
#include "core/service_record.h"
#include "base/temporaries.h"

namespace velk {

// -196: a plain argument is out of range or a required pointer is null.
inline constexpr int kInvalidArgument = ReturnCodeOf(kErrInvalidParameter);

// The failure path of a call on `service`: releases what the call holds and
// returns the complement of the error that ends it (`errorNumber`, unless
// handing on the ownership fails).
int EndFailedCall(ServiceRecord& service, int errorNumber) noexcept;

// The normal end of a call: ReleaseCall, then `result`, or the complement of
// the release's error (inCall cleared either way).
int EndCall(ServiceRecord& service, int result) noexcept;

// The end of the file work of a call (see above). Raises the first error of
// the store's end of call (8, 3, 104, 15, C-runtime errors); the lock is
// released even then.
void EndFileWork(ServiceRecord& service);

// Runs `body` as the call on `service`, which a lookup has just found (inCall
// set). The body is called as body(service) and returns int or OrMiss<int>.
template <class Body>
int RunCall(ServiceRecord& service, Body&& body) noexcept {
  int errorNumber;
  {
    CurrentTemporariesScope current(service.temporaries);
    try {
      service.callError = 0;
      service.temporaries.Release();
      if constexpr (std::is_same_v<std::invoke_result_t<Body, ServiceRecord&>, OrMiss<int>>) {
        const OrMiss<int> result = std::forward<Body>(body)(service);
        if (!result.missed()) {
          EndFileWork(service);
          return EndCall(service, *result);
        }
        errorNumber = result.miss().number();
      } else {
        const int result = std::forward<Body>(body)(service);
        EndFileWork(service);
        return EndCall(service, result);
      }
    } catch (const Error& error) {
      // The common failure (not found, end of file) is taken here directly:
      // classifying it by a second throw would double the unwinding cost.
      errorNumber = error.number();
    } catch (...) {
      errorNumber = ErrorNumberOfCurrentException();
    }
  }
  return EndFailedCall(service, errorNumber);
}

// A call that takes a service number.
template <class Body>
int ServiceCall(int serviceNumber, Body&& body) noexcept {
  ServiceRecord* service;
  try {
    service = FindService(serviceNumber);
  } catch (...) {
    return ReturnCodeOf(ErrorNumberOfCurrentException());
  }
  if (service == nullptr) return ReturnCodeOf(kErrInvalidService);
  return RunCall(*service, std::forward<Body>(body));
}

// A call that takes a file handle. `handleTableHeld`: the caller holds
// HandleTableMutex already (VelkClose).
template <class Body>
int FileCall(int handle, Body&& body, bool handleTableHeld = false) noexcept {
  ChannelLookup found;
  try {
    // A failure to take the file's ownership is raised: the call has not
    // begun and returns its complement at once.
    found = FindChannel(handle, handleTableHeld);
  } catch (...) {
    return ReturnCodeOf(ErrorNumberOfCurrentException());
  }
  if (found.service == nullptr) return ReturnCodeOf(kErrInvalidHandle);
  return RunCall(*found.service, std::forward<Body>(body));
}

// A call on no service (VelkLibInit, VelkLibShutDown, VelkCreateService):
// the body returns the code to hand back, success or failure; a raise or an
// exception becomes its complement.
template <class Body>
int GuardedCall(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return ReturnCodeOf(ErrorNumberOfCurrentException());
  }
}

// Library mutexes held by a call across several steps (multithreaded mode
// only; no-ops otherwise). Taking raises 193. The frame releases a held mutex
// when a raise ends the call, after the body's guards have run.
void HoldHandleTable(ServiceRecord& service);
void ReleaseHandleTable(ServiceRecord& service) noexcept;
void HoldOpenList(ServiceRecord& service);
void ReleaseOpenList(ServiceRecord& service) noexcept;

}  // namespace velk
