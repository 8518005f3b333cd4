// Whether a function registered to run at exit would do anything: the
// executable drops the registrations of those that would not (the empty
// destructors of generated messages' default instances).
//
//   if (qb_destructor_does_nothing(fn)) return 0;   // not registered
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// True (1) only for a function whose code is a lone return instruction.
int qb_destructor_does_nothing(void (*fn)(void*));

#ifdef __cplusplus
}
#endif
