#pragma once
// The allocator setting ferry runs with, applied before anything else happens in the process.
//
// glibc's per-thread cache keeps up to 7 freed blocks of every small size on each thread, where
// no trim reaches them. After a burst of sessions those blocks sit scattered over pages that are
// otherwise free, about 400 KB per io_context thread, so resident memory stays well above where
// it was (measured: 500 sessions held and closed on 13 contexts left +4.5 MB; with the cache off,
// nothing). Session set-up and bulk relays measured the same with and without it: every context
// has an arena of its own, so the allocator's lock is never contended. glibc reads the setting
// from the environment only, at start, so the process executes itself once more with it added.
namespace ferry {

// Re-executes the program with GLIBC_TUNABLES=glibc.malloc.tcache_count=0 appended, unless the
// environment already sets tcache_count (the operator's choice stands) or the setting is in
// place. Returns only when no re-execution happened (or it failed: ferry then runs as it is).
void applyAllocatorSetting(char** argv);

}  // namespace ferry
