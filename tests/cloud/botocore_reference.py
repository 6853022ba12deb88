"""What botocore does with the same inputs as the C++ client, for comparison.

Run with the system interpreter (Debian's python3-botocore). Reads one JSON
document on stdin and writes one on stdout:

  serialize: {"cases": [{"operation": "RunInstances", "params": {...}}, ...]}
     -> {"results": [[["Action", "RunInstances"], ["Version", ...], ...], ...]}
     Each input is put in the operation's input-shape member order first (at
     every depth), so botocore's output order is the shape order.
  sign: {"cases": [{"url": ..., "body": ..., "region": ..., "service": ...,
                    "access_key": ..., "secret_key": ..., "token": ...,
                    "time": "20150830T123600Z"}, ...]}
     -> {"results": [{"X-Amz-Date": ..., "Authorization": ..., ...}, ...]}

Exit status 3 when botocore cannot be imported.
"""
import datetime
import json
import sys

try:
    import botocore.auth
    import botocore.awsrequest
    import botocore.credentials
    import botocore.serialize
    import botocore.session
except ImportError as error:  # pragma: no cover
    print("botocore unavailable: %s" % error, file=sys.stderr)
    sys.exit(3)


def in_shape_order(value, shape):
    if shape.type_name == "structure" and isinstance(value, dict):
        ordered = {}
        for name, member in shape.members.items():
            if name in value:
                ordered[name] = in_shape_order(value[name], member)
        unknown = set(value) - set(shape.members)
        if unknown:
            raise SystemExit("unknown members for %s: %s" % (shape.name, sorted(unknown)))
        return ordered
    if shape.type_name == "list" and isinstance(value, list):
        return [in_shape_order(v, shape.member) for v in value]
    return value


def serialize(cases):
    model = botocore.session.get_session().get_service_model("ec2")
    serializer = botocore.serialize.create_serializer("ec2", include_validation=True)
    results = []
    for case in cases:
        op = model.operation_model(case["operation"])
        params = in_shape_order(case["params"], op.input_shape)
        body = serializer.serialize_to_request(params, op)["body"]
        results.append([[k, str(v)] for k, v in body.items()])
    return results


class _FixedClock(datetime.datetime):
    fixed = None

    @classmethod
    def utcnow(cls):
        return cls.fixed


def sign(cases):
    results = []
    real = botocore.auth.datetime.datetime
    try:
        botocore.auth.datetime.datetime = _FixedClock
        for case in cases:
            _FixedClock.fixed = datetime.datetime.strptime(case["time"], "%Y%m%dT%H%M%SZ")
            creds = botocore.credentials.Credentials(case["access_key"], case["secret_key"],
                                                     case.get("token") or None)
            request = botocore.awsrequest.AWSRequest(
                method="POST", url=case["url"], data=case["body"].encode("utf-8"),
                headers={"Content-Type": "application/x-www-form-urlencoded; charset=utf-8"})
            botocore.auth.SigV4Auth(creds, case["service"], case["region"]).add_auth(request)
            results.append({k: v for k, v in request.headers.items()
                            if k.lower() in ("x-amz-date", "x-amz-security-token", "authorization")})
    finally:
        botocore.auth.datetime.datetime = real
    return results


def main():
    mode = sys.argv[1]
    document = json.load(sys.stdin)
    results = {"serialize": serialize, "sign": sign}[mode](document["cases"])
    json.dump({"results": results}, sys.stdout)


if __name__ == "__main__":
    main()
