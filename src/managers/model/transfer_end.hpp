#pragma once
// What the end of one model transfer means, from what was seen while it ran.
#include <cstdint>

namespace vellacor::model {

struct TransferEnd {
  bool client_ok = false;        // the client returned no error
  bool client_complete = false;  // ... and read the whole response
  bool failed = false;           // a refused status or a write of ours failed
  bool stopped_for_cancel = false;  // a piece was refused because of the cancel
  bool cancel_requested = false;    // the cancel flag when the client returned
  std::uint64_t total = 0;          // the whole file's declared length (0: unknown)
  std::uint64_t downloaded = 0;
};

enum class TransferOutcome {
  complete,
  cancelled,
  failed,         // our own failure, as recorded
  client_failed,  // the client's error
};

TransferOutcome transfer_outcome(const TransferEnd& end);

}  // namespace vellacor::model
