/* A library for lib/lazyload's test: functions whose arguments use every
   register the stubs must carry through (six integer registers and the
   stack, eight vector registers, a variadic call's vector count in %al). */
#include <stdarg.h>
#include <stdio.h>

long probe_sum(long a, long b, long c, long d, long e, long f, long g) {
  return a + 10 * b + 100 * c + 1000 * d + 10000 * e + 100000 * f + 1000000 * g;
}

double probe_mix(double a, int n, double b, double c, double d, double e, double f, double g,
                 double h, double i) {
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h + 9 * i + n;
}

int probe_format(char* out, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(out, size, format, ap);
  va_end(ap);
  return n;
}
