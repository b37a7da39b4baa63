#pragma once

// A test fixture: needs no row.
