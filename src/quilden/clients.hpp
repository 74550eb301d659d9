#pragma once
// The register seal's side of the office of clients (core/office.hpp): a
// client's seal and the register key a new client is given. Include this to
// call Client::seal() with Seal complete.

#include "core/office.hpp"
#include "quilden/sealing.hpp"
#include "store/clients.hpp"
