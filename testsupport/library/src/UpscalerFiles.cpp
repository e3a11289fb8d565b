#include "testsupport/UpscalerFiles.h"

#include "testsupport/TorchSaveFiles.h"

#include <string>

namespace testsupport {

bool writeTinyUpscalers(const std::filesystem::path& folder) {
    if (!torchSaveMissing().empty()) return false;
    std::filesystem::create_directories(folder);
    static const std::string program = std::string(R"PY(
import struct
torch.manual_seed(5)
def conv(p, name, cin, cout):
    p[name + '.weight'] = torch.randn(cout, cin, 3, 3) * 0.1
    p[name + '.bias'] = torch.randn(cout) * 0.1
p = collections.OrderedDict()
conv(p, 'model.0', 3, 8)
for k in (1, 2, 3):
    for m in range(1, 6):
        conv(p, 'model.1.sub.0.RDB%d.conv%d.0' % (k, m), 8 + (m - 1) * 4, 4 if m < 5 else 8)
conv(p, 'model.1.sub.1', 8, 8)
for index in (3, 6, 8): conv(p, 'model.%d' % index, 8, 8)
conv(p, 'model.10', 8, 3)
torch.save({'params_ema': p}, ')PY") + tinyRrdbUpscaler + R"PY(')
q = collections.OrderedDict()
conv(q, 'body.0', 3, 8)
q['body.1.weight'] = torch.rand(8) * 0.5
conv(q, 'body.2', 8, 8)
q['body.3.weight'] = torch.rand(8) * 0.5
conv(q, 'body.4', 8, 12)
header, data = {}, b''
for k, v in q.items():
    b = v.contiguous().numpy().tobytes()
    header[k] = {'dtype': 'F32', 'shape': list(v.shape), 'data_offsets': [len(data), len(data) + len(b)]}
    data += b
h = json.dumps(header).encode()
h += b' ' * ((8 - len(h) % 8) % 8)
open(')PY" + tinyCompactUpscaler + R"PY(', 'wb').write(struct.pack('<Q', len(h)) + h + data)
)PY";
    return runTorchPython(program, folder) == 0;
}

}  // namespace testsupport
