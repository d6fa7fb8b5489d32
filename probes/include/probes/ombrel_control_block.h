/* What the runtime offers the control library (ombrel_control.h): a block
   of entry points, found through an ELF note of the runtime's image (name
   "Ombrel", type OMBREL_CONTROL_NOTE) whose descriptor holds the block's
   address relative to the descriptor itself. No exported name: the runtime
   exports the seven probes and nothing else. C, for the library's sake. */
#ifndef OMBREL_CONTROL_BLOCK_H
#define OMBREL_CONTROL_BLOCK_H

#include <stdint.h>

#define OMBREL_CONTROL_MAGIC 0x4C52544Fu /* "OTRL" */
#define OMBREL_CONTROL_VERSION 1u
#define OMBREL_CONTROL_NOTE 0x4F4D4231u
#define OMBREL_CONTROL_NOTE_NAME "Ombrel"

typedef struct OmbrelControlBlock {
  uint32_t magic;
  uint32_t version;
  void (*start)(void);
  void (*stop)(void);
  void (*mark)(const char* text);
} OmbrelControlBlock;

#endif
