// qb-connect-bench BASE_URL CALLS THREADS: CALLS Infoz calls through one
// status client, shared by THREADS threads; prints "calls/s N".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platformapi/status_client.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qb-connect-bench BASE_URL CALLS THREADS\n");
    return 2;
  }
  int calls = std::stoi(argv[2]), threads = std::stoi(argv[3]);
  connectproto::HttpClient http({.use_proxy_env = false});
  auto client = qb::platformapi::NewStatusServiceClient(http, argv[1]);
  std::atomic<int> next{0}, failed{0};
  auto ctx = base::Context::Background();
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&] {
      while (next.fetch_add(1) < calls)
        if (!client->Infoz(ctx, {})) failed++;
    });
  for (auto& t : pool) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed > 0) {
    std::fprintf(stderr, "%d calls failed\n", failed.load());
    return 1;
  }
  std::printf("calls/s %.0f\n", calls / secs);
  return 0;
}
