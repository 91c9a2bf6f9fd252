#pragma once

#include "tests/support/ChildProcess.hpp"
#include "tests/support/ScratchFolder.hpp"

#include <memory>
#include <string>

typedef struct _GTestDBus GTestDBus;

namespace dovra::test {

// A private session bus for this test process (its address exported to the process), and on
// it, when asked, a gnome-keyring Secret Service with a fresh unlocked login keyring in a
// scratch home. Nothing on the bus can be activated, so no prompt can appear: an unlock request
// fails. Everything is stopped by its own pid when the sandbox ends, and the process's cached
// bus and Secret Service connections are dropped, so the next test starts clean.
class SecretServiceSandbox {
public:
    enum class Provider { keyring, none };

    explicit SecretServiceSandbox(Provider provider);
    ~SecretServiceSandbox();
    SecretServiceSandbox(const SecretServiceSandbox&) = delete;
    SecretServiceSandbox& operator=(const SecretServiceSandbox&) = delete;

    // Locks the default collection through the Secret Service, as the desktop does on a
    // screen lock or a timeout.
    void lockDefaultCollection();
    // Items of any schema and collection, locked or not, that carry these two attributes.
    int countItems(const std::string& service, const std::string& account);

private:
    void startKeyring();
    void waitForProvider();
    void stopAll();

    ScratchFolder home_;
    GTestDBus* bus_ = nullptr;
    std::unique_ptr<ChildProcess> keyring_;
};

}  // namespace dovra::test
