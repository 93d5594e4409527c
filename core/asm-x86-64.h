// Pieces of the System V convention for the whole assembly functions
// (`naked`) of the arithmetic modules: the callee-saved registers they use,
// saved on entry and restored on return.
#pragma once

#define KVT_ASM_SAVE_CALLEE_SAVED                                                                  \
  "pushq %rbx\n\t"                                                                                 \
  "pushq %r12\n\t"                                                                                 \
  "pushq %r13\n\t"                                                                                 \
  "pushq %r14\n\t"                                                                                 \
  "pushq %r15\n\t"

#define KVT_ASM_RESTORE_CALLEE_SAVED_AND_RETURN                                                    \
  "popq %r15\n\t"                                                                                  \
  "popq %r14\n\t"                                                                                  \
  "popq %r13\n\t"                                                                                  \
  "popq %r12\n\t"                                                                                  \
  "popq %rbx\n\t"                                                                                  \
  "ret\n\t"
