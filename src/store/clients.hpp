#pragma once
// The store's side of the office of clients (core/office.hpp): a client's
// database and the mark of which client a database belongs to. Include this
// to call Client::sessions() with SessionFactory complete.

#include "core/office.hpp"
#include "store/database.hpp"
