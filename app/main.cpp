#include "recordings/RecordingsView.hpp"
#include "shell/DovraProgram.hpp"

namespace {

// The recordings section lives outside the shell: the entry hands the shell its maker, over the
// program's microphone and private temporary folder.
dovra::ShellWindows::RecordingsScreenMaker recordingsScreen(
    std::shared_ptr<dovra::CaptureDevice> microphone,
    std::shared_ptr<const dovra::PrivateTempDir> temporary) {
    // Without a private folder no take or playback could be kept safely: the section shows its
    // title.
    if (!temporary) return {};
    return [microphone, temporary](QWidget* parent,
                                   const std::shared_ptr<dovra::DovraAccount>& account,
                                   const dovra::ScreenContext& context) -> QWidget* {
        return new dovra::RecordingsView(account, context, microphone, temporary, parent);
    };
}

}  // namespace

int main(int argc, char** argv) { return dovra::DovraProgram::main(argc, argv, recordingsScreen); }
