#pragma once

// The key derivations (PKCS5_PBKDF2_HMAC) this process has made so far. Linking
// DerivationCounter.cpp into a benchmark puts a counting hook in front of the crypto library's
// function; every container operation derives two keys. Thread: any.
long derivationCount();
