/*
 * Asks glibc to trim its free heap; does nothing elsewhere.
 */
#include "base/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace base::memory {

void give_back_free() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace base::memory
