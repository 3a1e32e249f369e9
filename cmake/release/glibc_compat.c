/* The one glibc function newer than 2.34 that the statically linked C++ runtime needs: GCC's
 * unwinder (libgcc_eh, linked in by -static-libgcc) finds the exception tables of the object that
 * holds a code address with _dl_find_object, which glibc has only since 2.35. This definition, in
 * the program itself, answers the same question through dl_iterate_phdr (glibc 2.2.5), as the
 * unwinder did before: the loaded object whose PT_LOAD segments hold the address, and its
 * PT_GNU_EH_FRAME segment. The definition is hidden: it serves the program's own unwinder and is not
 * offered to the shared libraries, which keep glibc's. Only the release build links this file.
 *
 * Thread-safe: dl_iterate_phdr holds the loader's lock while it walks the objects. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <link.h>
#include <stdint.h>
#include <string.h>

struct zk_find {
  uintptr_t pc;
  struct dl_find_object* out;
  int found;
};

static int zk_find_in(struct dl_phdr_info* info, size_t size, void* data) {
  struct zk_find* find = (struct zk_find*)data;
  uintptr_t low = UINTPTR_MAX;
  uintptr_t high = 0;
  int inside = 0;
  void* ehFrame = NULL;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* phdr = &info->dlpi_phdr[i];
    if (phdr->p_type == PT_LOAD) {
      const uintptr_t start = info->dlpi_addr + phdr->p_vaddr;
      const uintptr_t end = start + phdr->p_memsz;
      if (start < low) low = start;
      if (end > high) high = end;
      if (find->pc >= start && find->pc < end) inside = 1;
    } else if (phdr->p_type == PT_GNU_EH_FRAME) {
      ehFrame = (void*)(info->dlpi_addr + phdr->p_vaddr);
    }
  }
  if (!inside) return 0;
  memset(find->out, 0, sizeof *find->out);
  find->out->dlfo_map_start = (void*)low;
  find->out->dlfo_map_end = (void*)high;
  find->out->dlfo_eh_frame = ehFrame;
  find->found = 1;
  return 1;
}

__attribute__((visibility("hidden"))) int _dl_find_object(void* address, struct dl_find_object* result) {
  struct zk_find find = {(uintptr_t)address, result, 0};
  dl_iterate_phdr(zk_find_in, &find);
  return find.found ? 0 : -1;
}
