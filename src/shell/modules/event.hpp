// The event module ("plugin:event|..."): pages listen for events and may emit their own.
//   listen   {event, handler}          -> handler; the page's listener id comes back with each event
//   unlisten {event, eventId}          -> null; eventId is the listener id given to listen
//   emit     {event, payload?}         -> null; to every listening page
//   emit_to  {target, event, payload?} -> null; to the listening page of one web view
// A page may not emit an event name that the program itself emits (a job-board page could otherwise
// forge phone, camera or deep-link events for the CRM page).
#pragma once

#include "shell/app.hpp"

namespace zeva::shell {

class EventModule final : public Module {
 public:
  std::string name() const override { return "event"; }
  bool handle(ModuleCall& call) override;
};

// Event names: non-empty; letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name);

}  // namespace zeva::shell
