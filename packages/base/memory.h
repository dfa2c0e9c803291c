// Giving freed heap memory back to the system. Thread-safe.
#pragma once

namespace base::memory {

// Returns the free memory that the allocator holds in every arena to the system (a no-op where
// the allocator offers no way to). Takes a moment on a large heap: call it off the UI thread,
// after a rare large piece of work.
void give_back_free();

}  // namespace base::memory
