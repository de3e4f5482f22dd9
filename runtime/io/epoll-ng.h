#pragma once

// The epoll engine with sub-pollers: one epoll set per interest class (READ, WRITE, ERROR) and a
// main set that watches the three and the cancel eventfd. One blocking wait on the main set tells
// which classes are ready; each ready class is then drained (up to 16 events) without blocking,
// and firing alternates between the classes, one event of each per pass.
//
// Roles, threading and fork behave as for the plain epoll engine (runtime/io/epoll.h): the engine
// belongs to the vCPU that built it, only cancel_wait may be called from other OS threads, and the
// child of a fork rebuilds every descriptor and forgets every registration.
//
// Differences from the plain engine a caller may see:
// - A descriptor is added to a class's set, never modified: a second registration of the same
//   descriptor in the same class fails with the kernel's EEXIST (so two coroutines cannot wait
//   for reading on one descriptor at once).
// - add_interest registers the classes in the order READ, WRITE, ERROR and undoes what it added
//   when a later one fails; add_interest and rm_interest return 0 or -1 with errno (EINVAL for a
//   negative descriptor, else epoll_ctl's).
// - wait_for_events delivers at most one event per class per pass and keeps the rest for the
//   next call, which then returns them without waiting.

namespace zelkor {

struct IouringEngineArgs;
class MasterEventEngine;
class CascadingEventEngine;

// The master engine of the calling OS thread's vCPU; the caller (runtime initialisation) deletes
// it on the same OS thread. Null with errno and an ERROR line when a descriptor cannot be made.
MasterEventEngine* new_epoll_ng_master_engine();
// A cascading engine; the caller deletes it on the same OS thread. Null with errno on failure.
CascadingEventEngine* new_epoll_ng_cascading_engine();
// new_epoll_ng_master_engine in the form of runtime initialisation's registration table.
MasterEventEngine* epoll_ng_master_engine_factory(const IouringEngineArgs& args);

}  // namespace zelkor
