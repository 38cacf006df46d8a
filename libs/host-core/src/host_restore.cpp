// Putting a backup back into the data folder, with its safety copy, mark and
// rollback, and finishing a restore that was cut short.
#include <fmt/core.h>

#include "admin/backup.hpp"
#include "admin/data_folder.hpp"
#include "admin/restore_mark.hpp"
#include "admin/whole_backup.hpp"
#include "backups_internal.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "host_core/backups.hpp"
#include "host_core/event_log.hpp"

namespace host_core {

namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr std::string_view stop_first = "Stop the server before restoring a backup.";

// The data folder's lock for a restore; a refusal in the host's words.
std::expected<FolderHold, std::string> lock_for_restore(const fs::path& data_dir, FileOps& ops) {
  auto hold = hold_data_folder(data_dir, Holding::restore, ops);
  if (hold) return std::move(*hold);
  const HoldRefusal& refused = hold.error();
  if (!refused.held)
    return std::unexpected(fmt::format("Restore not started: could not lock the data folder ({}). Nothing in {} was "
                                       "changed.",
                                       refused.text, common::shown(data_dir)));
  // A server is stopped first; anything else ends on its own.
  if (refused.ours || (!refused.kind.empty() && refused.kind != admin::holder_server))
    return std::unexpected(fmt::format("Restore not started: {} is busy ({}). Nothing in {} was changed; restore "
                                       "again once that has ended.",
                                       common::shown(data_dir), refused.text, common::shown(data_dir)));
  return std::unexpected(refused.holder ? fmt::format("{} (Process {} is using this data folder.)", stop_first,
                                                      *refused.holder)
                                        : std::string(stop_first));
}

struct TreeCount {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

TreeCount count_of(const TreeRecord& record) {
  TreeCount count;
  for (const auto& [path, seen] : record)
    if (seen) {
      ++count.files;
      count.bytes += seen->size;
    }
  return count;
}

std::string counts_differ(const admin::RestoreMark& mark, const TreeCount& now) {
  return fmt::format("{} files, {} bytes when the restore began; {} files, {} bytes now", mark.files, mark.bytes,
                     now.files, now.bytes);
}

// Why the backup a mark names no longer holds what the mark counted when its
// restore began (what is there in a store's place included); none when it
// still does. The error is a look at it that the system refused.
std::expected<std::optional<std::string>, std::string> backup_not_whole(const fs::path& backup,
                                                                       const admin::RestoreMark& mark) {
  bool refused = false;
  const auto now = look_at_tree(backup, &refused);
  if (!now && refused) return std::unexpected(now.error());
  if (!now) return now.error();
  const TreeCount count = count_of(*now);
  if (count.files == mark.files && count.bytes == mark.bytes) return std::nullopt;
  return counts_differ(mark, count);
}

// What is no longer as it was in the backup, by `recorded` (taken before
// anything was copied in) and the mark's count of when the restore began;
// none when it is all as it was. Files rewritten with as many bytes show by
// their record alone.
std::optional<std::string> backup_changed(const fs::path& backup, const admin::RestoreMark& mark,
                                          const TreeRecord& recorded) {
  const auto folder = is_real_dir(backup);
  bool refused = !folder;
  const auto now = !folder   ? std::unexpected(folder.error())
                   : *folder ? look_at_tree(backup, &refused)
                             : std::unexpected(std::string("it is not there"));
  // A look the system refused says nothing of what the backup holds.
  if (!now && refused)
    return fmt::format("the backup {} could not be looked at again once it was copied in ({}), so it is not known to "
                       "be what was copied",
                       common::shown(backup), now.error());
  std::vector<std::string> changes = now ? tree_changes(recorded, *now, backup) : std::vector{now.error()};
  const TreeCount then = count_of(recorded);
  if (changes.empty() && then.files == mark.files && then.bytes == mark.bytes) return std::nullopt;
  if (changes.empty()) changes.push_back(counts_differ(mark, then));
  return fmt::format("the backup {} is no longer what it was ({})", common::shown(backup), summarize_problems(changes));
}

// Put in place atomically and durably: staged, renamed over, the folder
// flushed. Only then may the folder change.
std::expected<void, std::string> write_mark(const fs::path& data_dir, const admin::RestoreMark& mark, FileOps& ops) {
  const fs::path staging = data_dir / admin::restore_mark_staging;
  const fs::path path = data_dir / admin::restore_mark_file;
  if (auto written = ops.write_file(staging, admin::restore_mark_text(mark)); !written)
    return std::unexpected(fmt::format("{}: {}", common::shown(staging), written.error()));
  if (auto renamed = ops.rename(staging, path); !renamed)
    return std::unexpected(fmt::format("{} could not be renamed to {}: {}", common::shown(staging), common::shown(path),
                                       renamed.error()));
  return flush(data_dir, ops);
}

// Why the mark did not go for good: it is still there, or it is gone but
// its removal is not known to be on disk, so a power cut may bring it back.
struct MarkKept {
  bool there = true;
  std::string why;  // for one gone, the flush's failure
};

// The mark removed durably. A copy of it never put in place is no mark: one
// that will not go is left for the server's start, which removes it. A look
// at either that the system refuses is no mark gone: it is removed as one
// that may be there.
std::expected<void, MarkKept> remove_mark(const fs::path& data_dir, FileOps& ops) {
  const fs::path path = data_dir / admin::restore_mark_file;
  const bool marked = common::is_there(path).value_or(true);
  if (marked)
    if (auto removed = ops.remove_file(path); !removed) {
      const auto still = common::is_there(path);
      if (!still)
        return std::unexpected(MarkKept{true, fmt::format("could not remove {} ({}), nor tell whether it is still "
                                                          "there: {}",
                                                          common::shown(path), removed.error(), still.error())});
      if (*still)
        return std::unexpected(MarkKept{true, fmt::format("could not remove {}: {}", common::shown(path),
                                                          removed.error())});
    }
  if (const fs::path staging = data_dir / admin::restore_mark_staging; common::is_there(staging).value_or(true))
    (void)ops.remove_file(staging);
  if (!marked) return {};
  if (auto flushed = ops.flush(data_dir); !flushed) return std::unexpected(MarkKept{false, flushed.error()});
  return {};
}

// What a mark removed but not known to be removed on disk means.
std::string mark_may_return(const fs::path& data_dir, std::string_view why) {
  return fmt::format("The data folder's mark {} was removed, but {} could not be flushed after ({}): should the "
                     "machine stop before the removal is written to disk, the mark may come back, and the host then "
                     "finishes the restore before the server starts.",
                     common::shown(data_dir / admin::restore_mark_file), common::shown(data_dir), why);
}

// A safety copy that is no longer needed: renamed to a work folder's name
// first, so that whatever a removal cut short leaves goes with the next
// backup or restore. What could not be done, for the user, or empty.
std::string discard_safety_copy(const fs::path& aside, FileOps& ops) {
  const auto retired = admin::retire_folder(aside, aside.parent_path(), admin::restore_work_stem, ops);
  if (!retired && !common::is_there(aside).value_or(true)) return {};
  // Only a restore holds a safety copy beside this one, the command line's
  // restore of another folder from it.
  if (!retired && retired.error().in_use)
    return fmt::format("The safety copy {} is kept: a restore is reading from it. It holds the data from before this "
                       "restore and may be removed by hand once that restore has ended.",
                       common::shown(aside));
  if (!retired)
    return fmt::format("The safety copy {} could not be removed ({}); it holds the data from before the restore and "
                       "may be removed by hand.",
                       common::shown(aside), retired.error().text);
  // Nothing left there (another's removal came first) is removed.
  if (auto removed = ops.remove_tree(retired->path); !removed && common::is_there(retired->path).value_or(true))
    return fmt::format("The safety copy could not be removed completely ({}); what is left of it, {}, goes with the "
                       "next backup or restore.",
                       removed.error(), common::shown(retired->path));
  return {};
}

// The current data copied into a locked work folder, checked against the data
// folder, made durable and only then named ".restore-aside-<ms>": a copy cut
// short is never taken for one, and goes with the next backup or restore.
std::expected<fs::path, std::string> set_current_data_aside(const fs::path& data_dir, const fs::path& backups,
                                                           FileOps& ops) {
  const std::uint64_t ms = now_ms();
  auto work = admin::make_work_folder(backups, admin::restore_work_stem, ops);
  if (!work) return std::unexpected(work.error());
  auto made = copy_tree(data_dir, work->path, true, ops);
  if (made) made = verify_copy(work->path, data_dir);
  if (made) made = flush(work->path, ops);
  if (!made) {
    (void)ops.remove_tree(work->path);
    return std::unexpected(made.error());
  }
  const auto named = admin::publish_folder(
      work->path, backups, ms, [](std::uint64_t n) { return fmt::format("{}{}", restore_aside_prefix, n); }, ops);
  if (!named) {
    (void)ops.remove_tree(work->path);
    return std::unexpected(named.error());
  }
  return backups / fmt::format("{}{}", restore_aside_prefix, *named);
}

enum class Ended { restored, unmark_failed, rolled_back, not_rolled_back };

struct RestoreEnd {
  Ended how = Ended::restored;
  std::string reason;    // why the copy in failed, or the mark could not go
  std::string rollback;  // why the rollback did not complete
  std::string leftover;  // what became of a safety copy that could not be removed, or why it is kept
};

// The safety copy put back and checked, made durable, and only then the mark
// removed; a rollback that did not complete keeps it. On success, what is
// to be said of a mark that may come back (empty when it is gone for good).
std::expected<std::string, std::vector<std::string>> roll_back_and_unmark(const fs::path& data_dir,
                                                                          const fs::path& aside, FileOps& ops) {
  auto rolled = roll_back_restore(data_dir, aside, ops);
  if (!rolled) return std::unexpected(std::move(rolled.error()));
  if (auto flushed = flush(data_dir, ops); !flushed) return std::unexpected(std::vector{flushed.error()});
  auto unmarked = remove_mark(data_dir, ops);
  if (!unmarked && unmarked.error().there) return std::unexpected(std::vector{unmarked.error().why});
  if (!unmarked) return mark_may_return(data_dir, unmarked.error().why);
  return std::string();
}

// Clears the data folder, copies the backup in, checks it against the backup
// and the backup against its record and what the mark counted, and makes it
// durable; on a failure puts the safety copy back and checks that. The mark
// goes once either is checked and on disk; a rollback that did not complete
// keeps it, and so does a mark that could not be removed: the safety copy
// stays as long as a mark may name it, or may come back naming it. Without
// `recorded`, the backup's record is taken here, before anything is copied.
RestoreEnd put_backup_in(const fs::path& data_dir, const fs::path& backup, const fs::path& aside,
                         const admin::RestoreMark& mark, FileOps& ops, const TreeRecord* recorded = nullptr) {
  std::expected<void, std::string> step;
  std::optional<TreeRecord> own;
  if (!recorded) {
    auto taken = record_tree(backup);
    if (!taken) step = std::unexpected(fmt::format("the backup could not be read: {}", taken.error()));
    own = std::move(taken).value_or(TreeRecord{});
    recorded = &*own;
  }
  if (step)
    if (auto cleared = clear_data_folder(data_dir, false, ops); !cleared) {
      std::string joined;
      for (const auto& p : cleared.error()) joined += (joined.empty() ? "" : "; ") + p;
      step = std::unexpected(joined);
    }
  if (step) step = copy_tree(backup, data_dir, true, ops);
  if (step) step = verify_copy(data_dir, backup);
  // Checked against the backup as it is now: one that lost files, or whose
  // files were rewritten, meanwhile would match a folder of neither state.
  if (step)
    if (auto changed = backup_changed(backup, mark, *recorded)) step = std::unexpected(std::move(*changed));
  // The safety copy goes only once every store put back opens as that store.
  if (step) step = admin::restored_stores_open(data_dir, backup);
  if (step) step = flush(data_dir, ops);
  if (step) {
    // The backup is in and on disk: a mark that will not go is no reason to
    // undo it.
    auto unmarked = remove_mark(data_dir, ops);
    if (!unmarked && unmarked.error().there) return {Ended::unmark_failed, unmarked.error().why, {}, {}};
    if (!unmarked)
      return {Ended::restored, {}, {},
              fmt::format("{} The safety copy {}, your data from before the restore, is kept for that.",
                          mark_may_return(data_dir, unmarked.error().why), common::shown(aside))};
    return {Ended::restored, {}, {}, discard_safety_copy(aside, ops)};
  }
  RestoreEnd end{Ended::rolled_back, step.error(), {}, {}};
  auto rolled = roll_back_and_unmark(data_dir, aside, ops);
  if (!rolled) {
    end.how = Ended::not_rolled_back;
    end.rollback = summarize_problems(rolled.error());
  } else {
    end.leftover = std::move(*rolled);
  }
  return end;
}

std::string restore_failed_text(std::string_view id_given, const fs::path& data_dir, const fs::path& aside,
                                const RestoreEnd& end) {
  // A name, as the rest of a line: nothing in it breaks or turns the line.
  const std::string id = common::one_line(id_given);
  if (end.how == Ended::rolled_back)
    return fmt::format(
        "Restore of {} failed ({}); your previous data was put back and checked. {}A safety copy is kept at {}.", id,
        end.reason, end.leftover.empty() ? "" : end.leftover + " ", common::shown(aside));
  if (end.how == Ended::unmark_failed)
    return fmt::format(
        "Restore of {} is not finished: the backup was put back and checked, but the data folder's mark could not be "
        "removed ({}), so the server will not start on {}. Restore {} again, or start the server from the host, to "
        "finish it. Your previous data is preserved, complete, at {}.",
        id, end.reason, common::shown(data_dir), id, common::shown(aside));
  return fmt::format(
      "Restore of {} failed ({}) and the automatic rollback did NOT complete ({}). {} may be partly restored. Do not "
      "start the server. Your previous data is preserved, complete, at {}.",
      id, end.reason, end.rollback, common::shown(data_dir), common::shown(aside));
}

// The refusal of a restore whose mark could not be written over a folder
// that held the data from before: the mark removed again and the safety copy
// with it, or, where the mark may stay or come back, the copy kept and the
// user told that the folder is as it was.
std::string unmarked_start_refused(const fs::path& data_dir, std::string_view id_given, const fs::path& aside,
                                   const std::string& why, FileOps& ops) {
  const std::string id = common::one_line(id_given);
  auto unmarked = remove_mark(data_dir, ops);
  if (!unmarked && !unmarked.error().there)
    return fmt::format("Restore not started: could not mark the data folder ({}). {} still holds your data from "
                       "before the restore. {} A copy of that data is kept at {} for that.",
                       why, common::shown(data_dir), mark_may_return(data_dir,
                                                                     unmarked.error().why), common::shown(aside));
  if (!unmarked)
    return fmt::format("Restore not started: could not mark the data folder ({}), nor take the mark away again ({}). "
                       "{} still holds your data from before the restore, and a copy of it is kept at {}. While the "
                       "mark {} is there the server will not start on the folder: restore {} again, or start the "
                       "server from the host, to complete the restore; or remove the mark to keep the data as it is.",
                       why, unmarked.error().why, common::shown(data_dir), common::shown(aside),
                       common::shown(data_dir / admin::restore_mark_file), id);
  std::string text =
      fmt::format("Restore not started: could not mark the data folder ({}). Nothing in {} was changed.", why,
                  common::shown(data_dir));
  if (const std::string left = discard_safety_copy(aside, ops); !left.empty()) text += " " + left;
  return text;
}

// What `who` says through `waiting` as it starts to wait for its backup.
admin::Waiting said_waiting(std::string_view who, const std::function<void(const std::string&)>& waiting) {
  if (!waiting) return {};
  return [who, &waiting](const std::string& why) { waiting(fmt::format("{} waits: {}.", who, why)); };
}

}  // namespace

std::expected<std::string, std::string> restore_backup(const fs::path& data_given, std::string_view id,
                                                       bool server_running, FileOps& ops,
                                                       const std::function<void(const std::string&)>& waiting) {
  if (server_running) return std::unexpected(std::string(stop_first));
  const auto reached = admin::data_folder_reached(data_given);
  if (!reached) return std::unexpected(fmt::format("Restore not started: {}.", reached.error()));
  const fs::path& data_dir = *reached;
  const auto not_started = [&](const std::string& why) {
    return std::unexpected(fmt::format("Restore not started: {}. Nothing in {} was changed.", why,
                                       common::shown(data_dir)));
  };
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
      id.find("..") != std::string_view::npos || id.size() < backup_prefix.size() || !id.starts_with(backup_prefix))
    return std::unexpected(std::string("Unknown backup id."));
  const auto listed = is_real_dir(data_dir / "backups" / id);
  if (!listed) return not_started(listed.error());
  if (!*listed || admin::is_name_claim(data_dir / "backups" / id)) {
    // No backup is found in a backups folder that cannot be used: said so.
    if (const auto folder = admin::backups_folder(data_dir, /*make=*/false, ops); !folder)
      return not_started(folder.error());
    return std::unexpected(std::string("Unknown backup id."));
  }

  if (const auto theirs = refused_as_root(data_dir)) return not_started(*theirs);
  // A server started outside this host on the same folder holds its lock, and
  // so does a backup; holding it here keeps either from starting until the
  // restore ends.
  const auto lock = lock_for_restore(data_dir, ops);
  if (!lock) return std::unexpected(lock.error());
  // The backup and the safety copy are taken where a link in the backups
  // folder's place leads, as it is now that the folder is held.
  const auto folder = admin::backups_folder(data_dir, /*make=*/true, ops);
  if (!folder) return not_started(folder.error());
  const fs::path& backups = *folder;
  const fs::path backup = backups / id;
  // Held for reading while it is copied from: no pruning, of this host or
  // another, removes it under the restore. Waited for: a prune holds it only
  // while it decides, and keeps it when the mark names it.
  const auto reading = admin::hold_for_reading(backup, true, said_waiting("Restore", waiting));
  if (!reading)
    return std::unexpected(
        fmt::format("Restore not started: {}. Nothing in {} was changed.", reading.error(), common::shown(data_dir)));

  // What the copy in is checked against once it is made.
  const auto recorded = record_tree(backup);
  if (!recorded)
    return std::unexpected(fmt::format("Restore not started: could not read the backup ({}). Nothing in {} was changed.",
                                       recorded.error(), common::shown(data_dir)));
  // Read whole, after its record: a backup changed since shows by either.
  if (const auto verdict = admin::judge_backup(backup, admin::WholeCheck::restored); verdict.not_whole)
    return not_started(verdict.refused
                           ? fmt::format("could not read the backup ({})", *verdict.not_whole)
                           : fmt::format("{} is not a whole backup: {}", common::shown(backup), *verdict.not_whole));
  const TreeCount counted = count_of(*recorded);
  admin::RestoreMark mark{std::string(id), {}, counted.files, counted.bytes};

  // A restore cut short left the folder partly restored: its safety copy,
  // not the folder, is the data from before, and this restore goes on from it.
  const auto unfinished = lock->restore_mark();
  if (!unfinished)
    return std::unexpected(fmt::format("Restore not started: a restore into {} did not finish and its mark cannot be "
                                       "read ({}), so the folder may be partly restored. {}",
                                       common::shown(data_dir), unfinished.error(), admin::safety_copies_there(data_dir)));
  fs::path aside;
  if (*unfinished) {
    aside = backups / (*unfinished)->safety_copy;
    const auto kept = is_real_dir(aside);
    if (!kept)
      return std::unexpected(fmt::format(
          "Restore not started: an earlier restore into {} did not finish, and its safety copy cannot be looked at "
          "({}).",
          common::shown(data_dir), kept.error()));
    if (!*kept)
      return std::unexpected(fmt::format(
          "Restore not started: an earlier restore into {} did not finish, and its safety copy {} is missing.",
          common::shown(data_dir), common::shown(aside)));
    mark.safety_copy = (*unfinished)->safety_copy;
    if (**unfinished != mark)
      if (auto marked = write_mark(data_dir, mark, ops); !marked)
        // Either mark names the same safety copy and a whole backup.
        return std::unexpected(fmt::format(
            "Restore not started: could not mark the data folder ({}). {} is still partly restored by the earlier "
            "restore of {}; your data from before it is preserved, complete, at {}.",
            marked.error(), common::shown(data_dir), common::one_line((*unfinished)->backup), common::shown(aside)));
  } else {
    auto set_aside = set_current_data_aside(data_dir, backups, ops);
    if (!set_aside)
      return std::unexpected(fmt::format(
          "Restore not started: could not set your current data aside ({}). Nothing in {} was changed.",
          set_aside.error(), common::shown(data_dir)));
    aside = std::move(*set_aside);
    mark.safety_copy = aside.filename().string();
    if (auto marked = write_mark(data_dir, mark, ops); !marked)
      return std::unexpected(unmarked_start_refused(data_dir, id, aside, marked.error(), ops));
  }
  const auto end = put_backup_in(data_dir, backup, aside, mark, ops, &*recorded);
  if (end.how == Ended::restored) return end.leftover;
  return std::unexpected(restore_failed_text(id, data_dir, aside, end));
}

std::expected<std::optional<std::string>, std::string> finish_unfinished_restore(
    const fs::path& data_given, FileOps& ops, const std::function<void(const std::string&)>& waiting) {
  const auto reached = admin::data_folder_reached(data_given);
  if (!reached) return std::unexpected(fmt::format("Server not started: {}.", reached.error()));
  const fs::path& data_dir = *reached;
  if (const auto theirs = refused_as_root(data_dir))
    return std::unexpected(fmt::format("Server not started: {}.", *theirs));
  // Taken before the mark is read: the mark is then what its last holder
  // left, and no restore or backup runs beside this one.
  auto lock = hold_data_folder(data_dir, Holding::finishing, ops);
  if (!lock) {
    if (lock.error().held)
      return std::unexpected(start_refused_as_busy(data_dir, lock.error().text));
    return std::unexpected(
        fmt::format("Server not started: could not lock the data folder ({}).", lock.error().text));
  }
  const auto unfinished = lock->restore_mark();
  if (!unfinished)
    return std::unexpected(fmt::format(
        "A restore into {} did not finish and its mark cannot be read ({}). {}", common::shown(data_dir), unfinished.error(),
        admin::safety_copies_there(data_dir)));
  if (!*unfinished) return std::nullopt;
  const admin::RestoreMark& mark = **unfinished;
  const std::string shown_backup = common::one_line(mark.backup);
  const auto folder = admin::backups_folder_checked(data_dir, /*make=*/false, ops);
  if (!folder && folder.error().copy_of)
    return std::unexpected(fmt::format("The restore of {} did not finish and its backup and safety copy are with the "
                                       "backups of {}, a data folder with the same id as this one: {}. {} may be "
                                       "partly restored.",
                                       shown_backup, common::shown(*folder.error().copy_of),
                                       admin::restore_cut_short_in(*folder.error().copy_of,
                                                                   mark), common::shown(data_dir)));
  if (!folder)
    return std::unexpected(fmt::format("The restore of {} did not finish and its backup and safety copy {} ({}), so "
                                       "it is not finished on its own: {} may be partly restored.",
                                       shown_backup,
                                       folder.error().anothers
                                           ? "are in a folder that holds another data folder's backups"
                                           : "cannot be reached",
                                       folder.error().line, common::shown(data_dir)));
  const fs::path backup = *folder / mark.backup;
  const fs::path aside = *folder / mark.safety_copy;
  const auto kept = is_real_dir(aside);
  if (!kept)
    return std::unexpected(fmt::format(
        "The restore of {} did not finish and its safety copy cannot be looked at ({}), so it is not finished on its "
        "own: {} may be partly restored.",
        shown_backup, kept.error(), common::shown(data_dir)));
  if (!*kept)
    return std::unexpected(fmt::format(
        "The restore of {} did not finish and its safety copy {} is missing, so it is not finished on its own: {} may "
        "be partly restored.",
        shown_backup, common::shown(aside), common::shown(data_dir)));
  // Held for reading while it is copied from, as a restore holds it. A
  // prune may hold it for the instant it reads the mark, which names it, and
  // then lets it go: waited for, so as not to take that for a backup gone
  // (a prune waits for nothing while it holds one).
  // A backup that cannot be looked at is not known to be gone: nothing is
  // put back for it.
  const auto listed = is_real_dir(backup);
  if (!listed)
    return std::unexpected(fmt::format(
        "The restore of {} did not finish and its backup cannot be looked at ({}), so it is not finished on its own: "
        "{} may be partly restored. Your previous data is preserved, complete, at {}.",
        shown_backup, listed.error(), common::shown(data_dir), common::shown(aside)));
  const auto reading =
      *listed ? admin::hold_for_reading(backup, true, said_waiting("Finishing the restore", waiting))
              : std::unexpected(std::string("it is not there"));
  // One that cannot be read is not known to be damaged: nothing is put
  // back for it.
  const auto unread = [&](const std::string& why) {
    return std::unexpected(fmt::format(
        "The restore of {} did not finish and its backup cannot be read ({}), so it is not finished on its own: {} "
        "may be partly restored. Your previous data is preserved, complete, at {}.",
        shown_backup, why, common::shown(data_dir), common::shown(aside)));
  };
  std::optional<std::string> not_whole;
  if (!reading && *listed) return unread(reading.error());
  if (!reading) {
    not_whole = reading.error();
  } else {
    const auto counted = backup_not_whole(backup, mark);
    if (!counted) return unread(counted.error());
    not_whole = *counted;
  }
  if (!not_whole) {
    const auto verdict = admin::judge_backup(backup, admin::WholeCheck::restored);
    if (verdict.refused) return unread(*verdict.not_whole);
    not_whole = verdict.not_whole;
  }
  if (!not_whole) {
    const auto end = put_backup_in(data_dir, backup, aside, mark, ops);
    if (end.how == Ended::restored) {
      if (!end.leftover.empty())
        return fmt::format("The restore of {} had not finished: it was finished from the backup. {}", shown_backup,
                           end.leftover);
      return fmt::format("The restore of {} had not finished: it was finished from the backup, and the safety copy {} "
                         "was removed.",
                         shown_backup, common::shown(aside));
    }
    const std::string failed = restore_failed_text(mark.backup, data_dir, aside, end);
    if (end.how == Ended::rolled_back)
      return fmt::format("The restore of {} had not finished and could not be finished: {}", shown_backup, failed);
    return std::unexpected(fmt::format("The restore of {} had not finished: {}", shown_backup, failed));
  }
  auto rolled = roll_back_and_unmark(data_dir, aside, ops);
  if (!rolled)
    return std::unexpected(fmt::format(
        "The restore of {} did not finish, its backup is no longer whole ({}), and putting the safety copy back did "
        "NOT complete ({}). Your previous data is preserved, complete, at {}.",
        shown_backup, *not_whole, summarize_problems(rolled.error()), common::shown(aside)));
  std::string done = fmt::format("The restore of {} had not finished and its backup is no longer whole ({}): your "
                                 "previous data was put back from the safety copy {}, which is kept.",
                                 shown_backup, *not_whole, common::shown(aside));
  if (!rolled->empty()) done += " " + *rolled;
  return done;
}

}  // namespace host_core
