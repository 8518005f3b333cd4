/*
 * Writes the closing texts of a set-up to a stream that the caller passes in. The summaries, the
 * notice and the next steps are separate calls that share no state, and each begins with a line
 * break, so that they can follow one another on the same stream with one blank line between them.
 * Lists are joined by two helpers, one with a fixed separator and one that puts "or" before the
 * last item.
 */
#include "tracecmd/init/summary.h"

namespace qb::tracecmd::init {

namespace {
std::string Join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  // The separator goes in front of each item but the first, so an empty list gives an empty string
  // and nothing trails the last item.
  for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}
}  // namespace

std::string JoinWithOr(const std::vector<std::string>& items) {
  // This has to come first: the range below ends at items.end() - 1, which is not valid for an
  // empty vector.
  if (items.empty()) return "";
  if (items.size() == 1) return items[0];
  // For a, b and c the head is a and b, joined as "a, b", and the last item makes it "a, b or c".
  // A single item returned earlier, as an empty head would give " or a".
  std::vector<std::string> head(items.begin(), items.end() - 1);
  return Join(head, ", ") + " or " + items.back();
}

void WriteTraceInitSummary(std::ostream& out, const std::string& organization,
                           const std::string& project, const std::string& workflow,
                           const std::vector<std::string>& harnesses) {
  out << "\nCongratulations, your repository is initialized\n\n";
  // Labels are padded to 14 characters after the two-space indent, so the values line up; a new
  // row has to keep that width.
  if (!organization.empty()) out << "  organization  " << organization << "\n";
  out << "  project       " << project << "\n";
  out << "  workflow      " << workflow << "\n";
  out << "  harnesses     " << Join(harnesses, ", ") << "\n";
}

void WriteTraceInitLocalSummary(std::ostream& out, const std::string& sessions_dir,
                                const std::vector<std::string>& harnesses) {
  out << "\nCongratulations, your repository is initialized in local mode\n\n";
  out << "  storage       local (no control plane)\n";
  out << "  sessions      written to " << sessions_dir << " on each push\n";
  out << "  harnesses     " << Join(harnesses, ", ") << "\n";
}

void WriteTraceSwitchNotice(std::ostream& out, const std::string& settings_file) {
  out << "\nThis repository was in local mode. Trace now sends the sessions to the control\n";
  out << "plane. Commit " << settings_file << " so that every clone also uses the control plane.\n";
}

void WriteTraceNextSteps(std::ostream& out, const std::vector<std::string>& files,
                         const std::vector<std::string>& harnesses) {
  out << "\nWhat's next\n\n";
  out << "  1. Commit these files. Teammates then only need to run quillbeam trace init:\n";
  // Joined with spaces rather than commas, so that the line reads as one git command with several
  // arguments.
  out << "       git add " << Join(files, " ") << "\n";
  out << "  2. Start " << JoinWithOr(harnesses) << " and write some code\n";
  out << "  3. Commit and push as usual. The AI coding sessions behind those commits are\n";
  out << "     recorded and stored automatically\n";
  out << "\nLearn more: " << kAISessionsDocsURL << "\n";
}

void WriteTraceLocalNextSteps(std::ostream& out, const std::vector<std::string>& files,
                              const std::vector<std::string>& harnesses) {
  out << "\nWhat's next\n\n";
  out << "  1. Commit these files. Every clone then uses local mode:\n";
  out << "       git add " << Join(files, " ") << "\n";
  out << "  2. Start " << JoinWithOr(harnesses) << " and write some code\n";
  out << "  3. Commit and push. The pre-push hook writes the session evidence to disk\n";
  out << "\nLearn more: " << kAISessionsDocsURL << "\n";
}

}  // namespace qb::tracecmd::init
