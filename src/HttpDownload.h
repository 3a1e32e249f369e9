// The download session: one blocking download call with a progress callback.
#pragma once
