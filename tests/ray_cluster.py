"""A two-node Ray cluster on this machine for the fleet's tests, with Ray's
token authentication on, as a deployment should keep it."""
import contextlib
import os


@contextlib.contextmanager
def two_node_cluster(**head_node_args):
    import ray
    from ray.cluster_utils import Cluster

    # Ray sets variables of its own in the environment; the rest of the
    # suite's subprocesses get it back as it was.
    environment = dict(os.environ)
    cluster = Cluster(
        initialize_head=True,
        head_node_args={"num_cpus": 1, **head_node_args},
        enable_token_auth=True,
    )
    cluster.add_node(num_cpus=1)
    cluster.wait_for_nodes()
    ray.init(address=cluster.address)
    try:
        yield cluster
    finally:
        ray.shutdown()
        cluster.shutdown()
        os.environ.clear()
        os.environ.update(environment)
