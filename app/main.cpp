#include "account/SignInView.hpp"
#include "dictionary/DictionarySettingsView.hpp"
#include "help/HowToContent.hpp"
#include "history/HistoryScreen.hpp"
#include "home/HomeView.hpp"
#include "recordings/RecordingsView.hpp"
#include "settings/SettingsSection.hpp"
#include "settings/VoiceSettingsView.hpp"
#include "shell/DovraProgram.hpp"
#include "ui/SectionScreens.hpp"

namespace {

// Every screen the windows host comes from its feature room, gathered here once: the shell
// hosts them and owns none.
dovra::SectionScreens screens() {
    dovra::SectionScreens table;
    table.signInForm = dovra::SignInView::maker();
    table.home = dovra::HomeView::maker();
    table.recordings = dovra::RecordingsView::maker();
    table.history = dovra::historyListScreen();
    table.dictionary = dovra::DictionarySettingsView::maker();
    table.settings = dovra::settingsSectionScreen();
    table.voiceSettings = dovra::VoiceSettingsView::maker();
    table.accountDeletion = dovra::accountDeletionScreen();
    table.howTo = dovra::howToScreen();
    return table;
}

}  // namespace

int main(int argc, char** argv) { return dovra::DovraProgram::main(argc, argv, screens()); }
