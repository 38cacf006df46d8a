/*
 * Supplies fixed records for tests to compare, write out or alter. Small builders feed larger
 * ones: waypoints go into the route, the countdown and ready check into the board, and all of
 * these into the snapshot and the list of changes. Each call returns a new value, so a test may
 * modify its copy without touching another's. Tests spell out ids and numbers from here, so
 * changing a value can change their expected results. Most records are filled by position and must
 * follow the field order of their types.
 */
#pragma once
// One representative value of every tactical record and of every change:
// optional fields set and unset, floats with and without fractions, texts
// that need escaping.

#include <vector>

#include "tactical/event.hpp"
#include "tactical/op.hpp"
#include "tactical/records.hpp"

namespace samples {

using namespace tactical;

// The quotes in the callsign need escaping in JSON, and the two times differ in form, one with a
// fraction of a second and one without.
inline TacticalUnit unit() {
  return {"unit-1",
          "board-1",
          "Viper \"1\"",
          "lead",
          "engaged",
          12.5,
          -3.0,
          "ru-7",
          "2026-01-02T03:04:05Z",
          "2026-01-02T03:04:06.5Z",
          4};
}
// 255 is the largest value of an unsigned byte, so a narrower or signed type on the way would
// change it. Empty texts stand for times and references that are not set.
inline TacticalObjective objective() {
  return {"obj-1",
          "board-1",
          "Hold the line",
          "active",
          255,
          "2026-01-02T03:04:05Z",
          "",
          "",
          "unit-1",
          "",
          "2026-01-02T03:00:00Z",
          "2026-01-02T03:04:05Z",
          3};
}
// The count is the largest unsigned 32-bit number, and the note holds a line break that JSON must
// escape.
inline IncidentItem incident() {
  return {"inc-1",
          "board-1",
          "casualty",
          "Pilot down",
          "urgent",
          4294967295u,
          "assigned",
          "",
          "wing-1",
          "zone-1",
          "needs medevac\nasap",
          "2026-01-02T03:00:00Z",
          "",
          "2026-01-02T03:01:00Z",
          2};
}
inline TacticalConnection connection() { return {"conn-1", "board-1", "unit-1", "unit-2", "escort", "t0", "t1", 1}; }
// unit-1 is listed twice on purpose of coverage: a reader or writer that treated the members as a
// set would change the record.
inline TacticalWing wing() {
  return {"wing-1", "board-1", "Alpha", "#ff0000", {"unit-1", "unit-2", "unit-1"}, "t0", "t1", 2};
}
// The last number is the largest unsigned 64-bit value. A double cannot hold it exactly, so it is
// altered if it passes through floating point on its way to or from text.
inline TacticalZone zone() {
  return {"zone-1",   "board-1", "LZ",
          "freeform", "landing", 1.0,
          2.0,        4.0,       7.0,
          0.0,        0,         {5.0, 7.0, 1.0, 9.0, 3.0, 2.25},
          "t0",       "t1",      18446744073709551615ull};
}
inline TacticalOrder order() { return {"ord-1", "board-1", "Push to B", "issued", "t0", "t1", 1}; }
inline TacticalAlert alert() { return {"alert-1", "board-1", "threat", "Bandits \\ north", "active", "t0", "t1", 1}; }
// The tiny negative coordinate tests number formatting, since many writers print it with an
// exponent.
inline TacticalStroke stroke() { return {"stroke-1", "board-1", "#00ff00", {0.0, 0.5, 10.0, -1e-5}, "t0", "t1", 1}; }
inline TacticalGraphic graphic() {
  return {"graphic-1", "board-1", "marker", {3.0, 4.0}, "Flag", "", "obj-1", "t0", "t1", 2};
}
// The unset optional is distinct from an empty text and has to stay so when the record is written
// and read.
inline TacticalAssignment assignment() {
  return {"asg-1", "board-1", "acc-1", "pilot", "wing-1", std::nullopt, "t0", "t1", 1};
}
// Keeps the status and the optionals in step: a done waypoint has its estimate, person and time
// set, a pending one has none of them.
inline Waypoint waypoint(const char* id, bool done) {
  Waypoint w{id, 10.0,         -2.5,         "Alpha",     "regular", done ? "complete" : "pending",
             "", std::nullopt, std::nullopt, std::nullopt};
  if (done) {
    w.etaSeconds = 90.5;
    w.completedBy = "acc-1";
    w.completedAt = "t2";
  }
  return w;
}
// Travels with wing-1, so the unit id is empty. Its two waypoints cover both forms, the one with
// all optionals set and the one with none.
inline OperationRoute route() {
  return {"route-1", "board-1", "",       "wing-1", "movement", "moving", {waypoint("w1", true), waypoint("w2", false)},
          7,         "#123456", "dashed", "all",    "acc-1",    "t0",     "t1",
          3};
}
inline CountdownState countdown() { return {"running", "Launch", 60000, "t0", "t1", 0, "acc-1", 3}; }
// Paused counterpart of the running countdown: it has an empty text and 45000 where the running
// one has "t1" and 0, and it carries its own id and board.
inline TacticalCountdown named_countdown() {
  return {"cd-1", "board-1", "Refuel", "paused", 120000, "t0", "", 45000, "acc-1", "t1", 2};
}
inline ReadyCheckState ready_check() {
  return {"rc-1", "running", "Ready?", "acc-1", "t0", "", "", "", {{"acc-1", "owner"}, {"acc-2", "operator"}}};
}
inline ReadyResponse ready_response() { return {"rc-1", "acc-2", "ready", "t1"}; }
// Filled by field name, so reordering the record does not disturb it. The briefing contains a tab,
// another character that JSON must escape.
inline TacticalBoard board() {
  TacticalBoard b;
  b.id = "board-1";
  b.name = "Op Nightfall";
  b.status = "live";
  b.briefing = "Brief\ttext";
  b.phase = MissionPhase::formingUp;
  b.phaseEnteredAt = "t0";
  b.phaseEnteredBy = "acc-1";
  b.countdown = countdown();
  b.readyCheck = ready_check();
  b.locked = true;
  b.lockedBy = "acc-1";
  b.lockedAt = "t0";
  b.createdAt = "t0";
  b.updatedAt = "t1";
  b.revision = 9;
  return b;
}
// One record per list, so a walk over the snapshot meets a single known id in each. The lists
// follow the field order of the type, which puts incidents near the end, unlike the order in which
// entity ids are collected.
inline TacticalSnapshot snapshot() {
  return {"board-1",
          9,
          12,
          board(),
          {unit()},
          {objective()},
          {connection()},
          {wing()},
          {zone()},
          {order()},
          {alert()},
          {stroke()},
          {route()},
          {assignment()},
          {ready_response()},
          {incident()},
          {named_countdown()},
          {graphic()}};
}

// One change of each of the thirty kinds, in tag order.
inline std::vector<TacticalOp> every_change() {
  // The acting account appears in its three forms, a text, an empty text and unset, because the
  // last two must not be merged. A new kind of change belongs here too, or tests that loop over
  // the list will not cover it.
  return {
      op::UpsertUnit{unit(), "acc-1"},
      op::UpsertObjective{objective(), std::nullopt},
      op::UpsertIncident{incident(), "acc-1"},
      op::UpsertConnection{connection(), ""},
      op::UpsertWing{wing(), "acc-1"},
      op::UpsertZone{zone(), "acc-1"},
      op::UpsertOrder{order(), "acc-1"},
      op::UpsertAlert{alert(), std::nullopt},
      op::UpsertStroke{stroke(), "acc-1"},
      op::UpsertGraphic{graphic(), "acc-1"},
      op::UpsertRoute{route(), "acc-1"},
      op::UpsertAssignment{assignment()},
      op::UpsertBoard{board()},
      op::SetPhase{MissionPhase::planning, MissionPhase::debrief, "acc-1"},
      op::ObjectiveStatusChanged{"obj-1", "pending", "active", "acc-1"},
      op::ObjectiveAssignmentChanged{"obj-1", "", "", "unit-1", "", "acc-1"},
      op::IncidentStatusChanged{"inc-1", "reported", "in_progress", "acc-1"},
      op::IncidentAssignmentChanged{"inc-1", "unit-1", "", "", "wing-1", "acc-1"},
      op::CountdownStarted{countdown(), "acc-1", ""},
      op::CountdownPaused{countdown(), "acc-1", "cd-1"},
      op::CountdownResumed{countdown(), "acc-1", "cd-1"},
      op::CountdownCancelled{countdown(), "acc-1", ""},
      op::CountdownCompleted{countdown(), "", ""},
      op::ReadyCheckStarted{ready_check(), "acc-1"},
      op::ReadyCheckResponded{ready_response(), "acc-2"},
      op::ReadyCheckClosed{ready_check(), "acc-1"},
      op::BriefingLockSet{true, "acc-1", "t0", "acc-1"},
      op::AnnotationArchiveSet{"t0", "acc-1", "t0", "acc-1"},
      op::MoveNode{"unit-1", 12.5, -3.0, 7, std::nullopt},
      op::RemoveEntity{"zone-1", "acc-1"},
  };
}

}  // namespace samples
