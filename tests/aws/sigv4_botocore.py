"""Signs one request with botocore, offline, and prints its X-Amz-Date and
Authorization headers. Arguments: access key id, secret key, session token
(may be empty), region, service, amz date (YYYYMMDDTHHMMSSZ), url, body,
then header name/value pairs."""
import sys

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

akid, secret, token, region, service, stamp, url, body = sys.argv[1:9]
pairs = sys.argv[9:]
headers = {pairs[i]: pairs[i + 1] for i in range(0, len(pairs), 2)}

request = AWSRequest(method="POST", url=url, data=body.encode(), headers=headers)
auth = SigV4Auth(Credentials(akid, secret, token or None), service, region)
# add_auth() would take the clock's time; the same steps with a fixed one.
request.context["timestamp"] = stamp
auth._modify_request_before_signing(request)
canonical = auth.canonical_request(request)
signature = auth.signature(auth.string_to_sign(request, canonical), request)
auth._inject_signature_to_request(request, signature)
print(request.headers["X-Amz-Date"])
print(request.headers["Authorization"])
