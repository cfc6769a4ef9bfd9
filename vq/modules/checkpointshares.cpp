// The checkpoint of a run over shares: every process's state in the leader's file.
#include "checkpointshares.h"

#include <vector>

// Packs the states of all processes into one byte sequence and picks one process's state out
// again. Both functions walk the ranks from 0 upward, so the order of writing here must match the
// order of reading in StateOfProcess.
void GatherStatesToLeader(const ProcessGroup& group, const CheckpointState& mine,
                          CheckpointState& all) {
  const int64_t length = static_cast<int64_t>(mine.Bytes.size());
  std::vector<int64_t> lengths(static_cast<std::size_t>(group.Processes));
  // The lengths go first, so that the leader can make room for each state before receiving it.
  group.GatherBytes(&length, sizeof length, lengths.data());
  if (!IsLeader(&group)) {
    group.SendToLeader(mine.Bytes.data(), length);
    return;
  }
  PutInteger(all, group.Processes);
  for (int32_t r = 0; r < group.Processes; r++) {
    PutInteger(all, lengths[r]);
    // The leader's own bytes are copied from `mine`, not received; this relies on the leader being
    // rank 0.
    if (r == 0) {
      all.Bytes.insert(all.Bytes.end(), mine.Bytes.begin(), mine.Bytes.end());
    } else {
      const std::size_t at = all.Bytes.size();
      all.Bytes.resize(at + static_cast<std::size_t>(lengths[r]));
      // The address is taken after the resize, which may move the buffer; `at` is an offset and
      // stays valid.
      group.ReceiveFrom(r, all.Bytes.data() + at, lengths[r]);
    }
  }
}

CheckpointState StateOfProcess(CheckpointState& all, const ProcessGroup& group) {
  if (GetInteger(all) != group.Processes) CheckpointDamaged(all);
  // The part is read from its own start but keeps the path, so a later damage message names the
  // file.
  CheckpointState part{{}, 0, all.Path};
  for (int32_t r = 0; r < group.Processes; r++) {
    const auto length = static_cast<std::size_t>(
        GetInteger(all, 0, static_cast<int64_t>(all.Bytes.size() - all.ReadAt)));
    if (r == group.Rank) {
      const auto first = all.Bytes.begin() + static_cast<std::ptrdiff_t>(all.ReadAt);
      part.Bytes.assign(first, first + static_cast<std::ptrdiff_t>(length));
    }
    // Every state is stepped over, this process's own included, so that the end check below covers
    // the whole file.
    all.ReadAt += length;
  }
  if (all.ReadAt != all.Bytes.size()) CheckpointDamaged(all);
  return part;
}
