/* libombrel_control.so: finds the runtime's control block through the note
   of its image (ombrel_control_block.h) the first time it is called, and
   calls through it. The runtime exports the seven probes only, so there is
   no name to look up; the note names the block by its distance from the
   note itself, which needs no relocation. Never instrumented. */
#define _GNU_SOURCE
#include "ombrel_control.h"

#include <link.h>
#include <stddef.h>
#include <string.h>

#include "probes/ombrel_control_block.h"

static const OmbrelControlBlock* block_in(const struct dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* header = &info->dlpi_phdr[i];
    if (header->p_type != PT_NOTE) continue;
    const unsigned char* at = (const unsigned char*)(info->dlpi_addr + header->p_vaddr);
    const unsigned char* const end = at + header->p_memsz;
    while ((size_t)(end - at) >= sizeof(ElfW(Nhdr))) {
      ElfW(Nhdr) note;
      memcpy(&note, at, sizeof note);
      const unsigned char* name = at + sizeof note;
      const unsigned char* desc = name + ((note.n_namesz + 3) & ~3u);
      const unsigned char* next = desc + ((note.n_descsz + 3) & ~3u);
      if (next > end || next <= at) break;
      if (note.n_type == OMBREL_CONTROL_NOTE && note.n_namesz == sizeof OMBREL_CONTROL_NOTE_NAME &&
          memcmp(name, OMBREL_CONTROL_NOTE_NAME, sizeof OMBREL_CONTROL_NOTE_NAME) == 0 &&
          note.n_descsz == sizeof(intptr_t)) {
        intptr_t distance;
        memcpy(&distance, desc, sizeof distance);
        const OmbrelControlBlock* block = (const OmbrelControlBlock*)(desc + distance);
        if (block->magic == OMBREL_CONTROL_MAGIC && block->version >= OMBREL_CONTROL_VERSION) return block;
      }
      at = next;
    }
  }
  return NULL;
}

static int look(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  const OmbrelControlBlock** found = data;
  *found = block_in(info);
  return *found != NULL;
}

/* Looked for once; a runtime is loaded with the program or not at all, so
   the answer (none included) holds for the process's life. */
static const OmbrelControlBlock* runtime_block(void) {
  static const OmbrelControlBlock* block;
  static int looked;
  if (__atomic_load_n(&looked, __ATOMIC_ACQUIRE)) return block;
  const OmbrelControlBlock* found = NULL;
  dl_iterate_phdr(look, &found);
  block = found;
  __atomic_store_n(&looked, 1, __ATOMIC_RELEASE);
  return found;
}

void ombrel_start(void) {
  const OmbrelControlBlock* block = runtime_block();
  if (block) block->start();
}

void ombrel_stop(void) {
  const OmbrelControlBlock* block = runtime_block();
  if (block) block->stop();
}

void ombrel_mark(const char* text) {
  const OmbrelControlBlock* block = runtime_block();
  if (block && text) block->mark(text);
}
