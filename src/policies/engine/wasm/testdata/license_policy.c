// A test policy in C: reports every string value of the input that names a
// denied licence ("GPL-3.0-only" unless the "args" configuration holds
// {"license":"..."}). It reads its input in 8-byte loads, scans the JSON by
// hand, prints a summary line and tries to reach files and the environment,
// which a host must refuse it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plugin_abi.h"

static char* read_input(uint64_t* len) {
  uint64_t n = qb_input_length(), i = 0;
  char* buf = malloc(n + 1);
  if (!buf) return NULL;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = qb_input_load_u64(i);
    memcpy(buf + i, &v, 8);
  }
  for (; i < n; ++i) buf[i] = (char)qb_input_load_u8(i);
  buf[n] = 0;
  *len = n;
  return buf;
}

static void fail(const char* msg) { qb_error_set(qb_block(msg, strlen(msg))); }

// The denied licence from {"license":"X"} in the configuration, if any.
static void denied_license(char* out, size_t cap) {
  strcpy(out, "GPL-3.0-only");
  uint64_t v = qb_config_get(qb_block("args", 4));
  if (!v) return;
  uint64_t n = qb_length(v);
  char* cfg = malloc(n + 1);
  if (!cfg) return;
  qb_read_block(v, cfg, n);
  cfg[n] = 0;
  char* k = strstr(cfg, "\"license\"");
  if (k && (k = strchr(k + 9, '"'))) {
    char* e = strchr(k + 1, '"');
    if (e && (size_t)(e - k - 1) < cap) {
      memcpy(out, k + 1, (size_t)(e - k - 1));
      out[e - k - 1] = 0;
    }
  }
  free(cfg);
}

struct out {
  char* p;
  size_t n, cap;
};

static void put(struct out* o, const char* s, size_t n) {
  if (o->n + n + 1 > o->cap) {
    size_t c = (o->cap ? o->cap * 2 : 256) + n;
    char* p = realloc(o->p, c);
    if (!p) abort();
    o->p = p;
    o->cap = c;
  }
  memcpy(o->p + o->n, s, n);
  o->n += n;
}

static void puts_(struct out* o, const char* s) { put(o, s, strlen(s)); }

QB_EXPORT("Execute") int32_t Execute(void) {
  uint64_t n = 0;
  char* in = read_input(&n);
  if (!in) {
    fail("cannot read the input");
    return 1;
  }
  size_t i = 0;
  while (i < n && (in[i] == ' ' || in[i] == '\n' || in[i] == '\t' || in[i] == '\r')) ++i;
  if (i == n || in[i] != '{') {
    fail("input is not a JSON object");
    return 1;
  }
  char license[128];
  denied_license(license, sizeof license);
  size_t want = strlen(license);

  struct out o = {0};
  puts_(&o, "{\"violations\":[");
  size_t strings = 0, hits = 0;
  for (; i < n; ++i) {
    if (in[i] != '"') continue;
    size_t start = ++i;
    while (i < n && in[i] != '"') i += in[i] == '\\' ? 2 : 1;
    ++strings;
    if (i - start == want && memcmp(in + start, license, want) == 0) {
      char line[192];
      snprintf(line, sizeof line, "%s\"string %zu names the denied licence %s\"", hits ? "," : "",
               strings, license);
      puts_(&o, line);
      ++hits;
    }
  }
  if (fopen("/etc/passwd", "r") != NULL) {
    puts_(&o, hits++ ? "," : "");
    puts_(&o, "\"a file could be opened\"");
  }
  if (getenv("HOME") != NULL) {
    puts_(&o, hits++ ? "," : "");
    puts_(&o, "\"the environment is visible\"");
  }
  puts_(&o, "]}");
  printf("scanned %llu bytes, %zu strings\n", (unsigned long long)n, strings);
  fflush(stdout);
  qb_output_set(qb_block(o.p, o.n), o.n);
  free(o.p);
  free(in);
  return 0;
}
